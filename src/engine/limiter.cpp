#include "engine/limiter.h"

#include <algorithm>
#include <chrono>

namespace qv {

Limiter::Limiter(int64_t rate, Clock& clock)
    : clock_(clock),
      rate_(std::max<int64_t>(rate, 1)),
      tokens_(static_cast<double>(rate_)),
      last_(clock.now()) {}

void Limiter::wait(std::stop_token st, int64_t n) {
  if (n <= rate_) {
    take(st, n);
    return;
  }
  // The bucket never holds more than rate_, so a larger charge is taken in
  // pieces. They are an eighth of a second's worth rather than a whole
  // second's: a piece of the whole bucket could only be taken from a full
  // bucket, and with several readers each waiting for one, the first to wake
  // would win every time while another might lose for a long while. Small
  // pieces let all waiting readers take turns and still add up to about
  // n / rate seconds.
  const int64_t piece = std::max<int64_t>(rate_ / 8, 1);
  while (n > 0) {
    const int64_t p = std::min(n, piece);
    if (!take(st, p)) return;
    n -= p;
  }
}

bool Limiter::take(std::stop_token st, int64_t n) {
  const auto want = static_cast<double>(n);
  for (;;) {
    std::chrono::nanoseconds shortfall;
    {
      MutexLock lk(mu_);
      const Clock::time_point now = clock_.now();
      if (now > last_) {
        const double secs = std::chrono::duration<double>(now - last_).count();
        tokens_ = std::min(tokens_ + static_cast<double>(rate_) * secs, static_cast<double>(rate_));
        last_ = now;
      }
      if (tokens_ >= want) {
        tokens_ -= want;
        return true;
      }
      // Truncated to whole nanoseconds, but at least one: a zero wait would
      // spin on a clock that only moves when slept on.
      const double ns = (want - tokens_) / static_cast<double>(rate_) * 1e9;
      shortfall =
          std::max(std::chrono::nanoseconds(static_cast<int64_t>(ns)), std::chrono::nanoseconds(1));
    }
    if (!clock_.sleepFor(st, shortfall)) return false;
  }
}

}  // namespace qv
