#pragma once
// The bandwidth cap of a whole command, shared by all its streams: a token
// bucket holding at most one second of traffic, refilled continuously by the
// time that passes. A command without a cap has no limiter at all.
#include <cstdint>
#include <stop_token>

#include "core/clock.h"
#include "core/mutex.h"

namespace qv {

class Limiter {
 public:
  // rate: bytes per second, > 0. The bucket starts full.
  Limiter(int64_t rate, Clock& clock);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Returns once n bytes have been charged, or as soon as the token is
  // cancelled. A charge above the rate (the bucket never holds more) is taken
  // in pieces of an eighth of the rate, so it is granted after about n / rate
  // seconds; a cancellation then leaves the pieces already taken charged. Waiters sleep for their
  // shortfall instead of polling; nothing is set aside for a waiter, the first to find enough
  // tokens takes them.
  void wait(std::stop_token st, int64_t n);

  int64_t rate() const { return rate_; }

 private:
  // Charges n <= rate_ bytes; false when cancelled first (nothing charged).
  bool take(std::stop_token st, int64_t n);

  Clock& clock_;
  const int64_t rate_;
  Mutex mu_;  // never held while sleeping
  double tokens_ GUARDED_BY(mu_);
  Clock::time_point last_ GUARDED_BY(mu_);
};

}  // namespace qv
