#pragma once
// The pause-until time: one instant for the whole process before which no
// pool worker starts a new job. A busy bridge (503) moves it through busy();
// every worker reads it before each job. Its lock guards the instant and
// nothing else, and is never held while waiting.
#include <chrono>
#include <stop_token>

#include "core/clock.h"
#include "core/mutex.h"

namespace qv {

class Pause {
 public:
  explicit Pause(Clock& clock) : clock_(clock) {}

  // Sets the pause-until time to now + d, replacing any earlier value, also a
  // later one: a short wait after a long one brings the pause forward.
  void busy(std::chrono::nanoseconds d);

  // A copy of the pause-until time. Before the first busy() it lies in the
  // distant past.
  Clock::time_point until() const;

  // Waits until now is strictly after the pause-until time, reading it again
  // after every wait because another busy() may have moved it. Returns false
  // as soon as the token is cancelled (also when it already was and a pause
  // is on).
  bool waitOut(std::stop_token st);

  Clock& clock() const { return clock_; }

 private:
  Clock& clock_;
  mutable Mutex mu_;
  Clock::time_point until_ GUARDED_BY(mu_) = Clock::time_point::min();
};

// The process's pause, on the real clock.
Pause& processPause();

}  // namespace qv
