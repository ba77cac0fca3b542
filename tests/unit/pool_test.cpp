#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/pool.h"
#include "support/fake_clock.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using qvtest::FakeClock;

// A one-shot latch on a mutex: std::latch waits through the atomic-wait
// fallback of MinGW's libstdc++, which can miss a wake-up and hang the
// Windows test run.
class Latch {
 public:
  void count_down() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Pool, EmptyListReturnsAtOnce) {
  FakeClock clock;
  Pause pause(clock);
  EXPECT_TRUE(runPool(std::stop_source().get_token(), 4, {}, pause));
}

TEST(Pool, CancelledBeforeTheCallRunsNothing) {
  FakeClock clock;
  Pause pause(clock);
  std::stop_source stop;
  stop.request_stop();
  std::atomic<int> ran{0};
  std::vector<Job> jobs(3, [&]() -> Status {
    ++ran;
    return {};
  });
  Status got = runPool(stop.get_token(), 2, jobs, pause);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().isCancelled());
  EXPECT_EQ(ran.load(), 0);
}

TEST(Pool, FailingJobDoesNotStopTheOthers) {
  FakeClock clock;
  Pause pause(clock);
  std::atomic<int> ran{0};
  std::vector<Job> jobs;
  for (int i = 0; i < 3; ++i)
    jobs.push_back([&, i]() -> Status {
      ++ran;
      if (i == 1) return err("job failed");
      return {};
    });
  EXPECT_TRUE(runPool(std::stop_source().get_token(), 2, jobs, pause));
  EXPECT_EQ(ran.load(), 3);
}

TEST(Pool, AtMostWorkersJobsAtATime) {
  FakeClock clock;
  Pause pause(clock);
  std::atomic<int> running{0}, most{0}, ran{0};
  std::vector<Job> jobs(8, [&]() -> Status {
    int r = ++running;
    int m = most.load();
    while (r > m && !most.compare_exchange_weak(m, r)) {
    }
    // Long enough for the jobs to overlap if the pool let them.
    std::this_thread::sleep_for(3ms);
    --running;
    ++ran;
    return {};
  });
  EXPECT_TRUE(runPool(std::stop_source().get_token(), 2, jobs, pause));
  EXPECT_EQ(ran.load(), 8);
  EXPECT_LE(most.load(), 2);
}

TEST(Pool, JobsAreTakenInListOrder) {
  // Job 0 holds one of the two workers until the last job has started, so the
  // other jobs pass one by one through the second worker: their start order
  // is the hand-off order.
  FakeClock clock;
  Pause pause(clock);
  std::mutex mu;
  std::vector<int> started;
  Latch lastStarted;
  const int n = 6;
  std::vector<Job> jobs;
  for (int i = 0; i < n; ++i)
    jobs.push_back([&, i]() -> Status {
      {
        std::lock_guard lk(mu);
        started.push_back(i);
      }
      if (i == 0) lastStarted.wait();
      if (i == n - 1) lastStarted.count_down();
      return {};
    });
  EXPECT_TRUE(runPool(std::stop_source().get_token(), 2, jobs, pause));
  ASSERT_EQ(started.size(), size_t(n));
  // Job 0 may record its start at any point, its worker being slow to run;
  // the others went through the second worker one after another.
  std::erase(started, 0);
  EXPECT_EQ(started, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Pool, NoJobStartsDuringAPauseSetWhileJobsRun) {
  FakeClock clock;
  Pause pause(clock);
  Latch secondRunning, pauseSet;
  std::atomic<bool> secondFinished{false};
  std::mutex mu;
  std::vector<Clock::time_point> startedAt(5);
  Clock::time_point pauseEnd;
  std::vector<Job> jobs;
  for (int i = 0; i < 5; ++i)
    jobs.push_back([&, i]() -> Status {
      {
        // The clock is read outside the lock: nesting the clock's mutex in
        // this one made ThreadSanitizer pair them with other tests' mutexes
        // that later sat at the same stack addresses (a false inversion).
        const Clock::time_point t = clock.now();
        std::lock_guard lk(mu);
        startedAt[i] = t;
      }
      if (i == 0) {
        secondRunning.wait();
        pause.busy(30s);
        pauseEnd = pause.until();
        pauseSet.count_down();
      } else if (i == 1) {
        secondRunning.count_down();
        // Still running when the pause is set; it is not interrupted.
        pauseSet.wait();
        secondFinished = true;
      }
      return {};
    });
  EXPECT_TRUE(runPool(std::stop_source().get_token(), 2, jobs, pause));
  EXPECT_TRUE(secondFinished);
  for (int i = 2; i < 5; ++i) EXPECT_GT(startedAt[i], pauseEnd) << "job " << i;
  EXPECT_GE(clock.sleeps().size(), 1u);
}

TEST(Pool, WorkersWaitAgainWhenThePauseMovesLater) {
  FakeClock clock;
  Pause pause(clock);
  pause.busy(10s);
  const Clock::time_point start = clock.now();
  // The first pause wait moves the pause to 50 s from then.
  bool moved = false;
  clock.onSleep([&](std::chrono::nanoseconds) {
    if (!moved) pause.busy(50s);
    moved = true;
  });
  Clock::time_point startedAt;
  std::vector<Job> jobs{[&]() -> Status {
    startedAt = clock.now();
    return {};
  }};
  EXPECT_TRUE(runPool(std::stop_source().get_token(), 1, jobs, pause));
  EXPECT_GT(startedAt, start + 50s);
  EXPECT_EQ(clock.sleeps().size(), 2u);
}

TEST(Pool, CancellationDuringAPauseReturnsAndDropsTheHeldJobs) {
  FakeClock clock(FakeClock::Mode::manual);
  Pause pause(clock);
  pause.busy(1h);
  std::stop_source stop;
  std::atomic<int> ran{0};
  std::vector<Job> jobs(5, [&]() -> Status {
    ++ran;
    return {};
  });
  Status got;
  std::jthread t([&] { got = runPool(stop.get_token(), 2, jobs, pause); });
  clock.awaitSleepers(2);  // both workers hold a job and wait out the pause
  stop.request_stop();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().isCancelled());
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace qv
