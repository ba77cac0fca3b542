#include "core/pause.h"

namespace qv {

void Pause::busy(std::chrono::nanoseconds d) {
  const Clock::time_point t = clock_.now() + d;
  MutexLock lk(mu_);
  until_ = t;
}

Clock::time_point Pause::until() const {
  MutexLock lk(mu_);
  return until_;
}

bool Pause::waitOut(std::stop_token st) {
  for (;;) {
    const Clock::time_point until = this->until();
    const Clock::time_point now = clock_.now();
    if (now > until) return true;
    // Until just past the instant: the pause holds while now is not after it.
    const auto left = (until - now) + std::chrono::nanoseconds(1);
    if (!clock_.sleepFor(st, left)) return false;
  }
}

Pause& processPause() {
  static Pause p(realClock());
  return p;
}

}  // namespace qv
