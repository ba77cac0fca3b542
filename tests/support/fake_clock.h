#pragma once
// A Clock for tests. In auto mode every sleep moves the time forward by the
// requested amount and returns at once, so a back-off schedule of minutes runs
// in microseconds and every wait is recorded. In manual mode a sleep blocks
// until the test moves the time past its deadline with advance(), or until
// the token is cancelled.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/clock.h"

namespace qvtest {

class FakeClock final : public qv::Clock {
 public:
  enum class Mode { autoAdvance, manual };
  explicit FakeClock(Mode m = Mode::autoAdvance) : mode_(m) {}

  time_point now() override {
    std::lock_guard lk(mu_);
    return now_;
  }

  bool sleepFor(std::stop_token st, std::chrono::nanoseconds d) override {
    std::function<void(std::chrono::nanoseconds)> hook;
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(d);
      hook = onSleep_;
      cv_.notify_all();
    }
    // The hook runs outside the lock so that it may cancel, advance or read.
    if (hook) hook(d);
    std::unique_lock lk(mu_);
    if (st.stop_requested()) return false;
    if (d <= std::chrono::nanoseconds::zero()) return true;
    if (mode_ == Mode::autoAdvance) {
      now_ += d;
      cv_.notify_all();
      return true;
    }
    const time_point deadline = now_ + d;
    ++waiting_;
    cv_.notify_all();
    bool ok = cv_.wait(lk, st, [&] { return now_ >= deadline; });
    --waiting_;
    cv_.notify_all();
    return ok;
  }

  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
    cv_.notify_all();
  }

  // Every requested sleep, in call order.
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

  // Called at the start of every sleep with its duration, outside the lock.
  void onSleep(std::function<void(std::chrono::nanoseconds)> f) {
    std::lock_guard lk(mu_);
    onSleep_ = std::move(f);
  }

  // Blocks until sleepFor has been called n times in all.
  void awaitSleeps(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return sleeps_.size() >= n; });
  }

  // Manual mode: blocks until n sleepers are blocked in sleepFor.
  void awaitSleepers(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return waiting_ >= n; });
  }

  // Manual mode: as awaitSleepers, but false when n sleepers have not come
  // within `guard` of real time (a guard against a hung test, not a measure).
  bool awaitSleepersWithin(int n, std::chrono::milliseconds guard) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, guard, [&] { return waiting_ >= n; });
  }

  // Manual mode: sleepers blocked now.
  int sleepers() {
    std::lock_guard lk(mu_);
    return waiting_;
  }

 private:
  const Mode mode_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Far from the clock's epoch, so that code cannot mistake it for "unset".
  time_point now_ = time_point{} + std::chrono::hours(1000);  // guarded by mu_
  std::vector<std::chrono::nanoseconds> sleeps_;              // guarded by mu_
  std::function<void(std::chrono::nanoseconds)> onSleep_;     // guarded by mu_
  int waiting_ = 0;                                           // guarded by mu_
};

}  // namespace qvtest
