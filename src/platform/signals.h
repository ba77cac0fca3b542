#pragma once
// Interrupt and terminate handling. On POSIX, SIGINT and SIGTERM are blocked
// in every thread (call before starting any) and taken by one signal thread:
// the first cancels the run's stop source, later ones are swallowed, so the
// process ends only when the handler returns.
#include <stop_token>

namespace qv {

class SignalCatcher {
 public:
  // Blocks the signals in the calling thread (and so in every thread started
  // after it) and starts the signal thread.
  explicit SignalCatcher(std::stop_source source);
  ~SignalCatcher();  // stops listening; signals stay blocked until exit
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace qv
