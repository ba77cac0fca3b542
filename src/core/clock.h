#pragma once
// Time behind a small interface, so that back-off, pauses and the limiter can
// be driven by a fake clock in tests. Every wait takes the stop token: a wait
// and a cancellation are one thing.
#include <chrono>
#include <stop_token>

namespace qv {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // Waits for d, or until the token is cancelled. Returns false when it ended
  // by cancellation (also when the token was cancelled before the call).
  virtual bool sleepFor(std::stop_token st, std::chrono::nanoseconds d) = 0;
};

// The steady clock of the machine.
Clock& realClock();

}  // namespace qv
