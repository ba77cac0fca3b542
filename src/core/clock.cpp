#include "core/clock.h"

#include <condition_variable>
#include <mutex>

namespace qv {
namespace {

class RealClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleepFor(std::stop_token st, std::chrono::nanoseconds d) override {
    if (st.stop_requested()) return false;
    if (d <= std::chrono::nanoseconds::zero()) return true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // wait_for with a token returns early on stop; it returns the predicate.
    cv.wait_for(lk, st, d, [] { return false; });
    return !st.stop_requested();
  }
};

}  // namespace

Clock& realClock() {
  static RealClock c;
  return c;
}

}  // namespace qv
