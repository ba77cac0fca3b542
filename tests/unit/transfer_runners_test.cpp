// The batch runner and the part runner that push and pull share: what a
// failed, a cancelled and a partly successful run leave in the counters and
// the failure lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/retry.h"
#include "core/error.h"
#include "engine/progress.h"
#include "support/fake_clock.h"
#include "transfer/batch_runner.h"
#include "transfer/part_runner.h"

namespace qv {
namespace {

using qvtest::FakeClock;

struct Capture final : ConsoleOut {
  std::mutex mu;
  std::string e;
  void out(std::string_view) override {}
  void err(std::string_view s) override {
    std::lock_guard lk(mu);
    e += s;
  }
  size_t count(std::string_view needle) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (size_t at = e.find(needle); at != std::string::npos; at = e.find(needle, at + 1)) ++n;
    return n;
  }
};

struct Fixture {
  FakeClock clock;
  Pause pause{clock};
  Capture con;
  Progress rep{false, clock, con};
};

// A batch that never arrives, and one whose attempts are cut short by an
// interrupt, end the same way in both directions: each file is reported
// failed exactly once, a file counted by an earlier attempt stays counted
// once, and a file the attempt itself reported is not reported again.
TEST(BatchRunner, LastFailureReportsEachFileOnceCancelledOrNot) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "failed");
    Fixture f;
    std::stop_source stop;
    BatchRunner b(stop.get_token(), f.rep, f.pause, {"a", "b", "c"});
    int attempts = 0;
    Status s = b.run([&]() -> Status {
      ++attempts;
      b.done(0, 10);                    // arrives in every attempt
      b.fail(1, Error("b went away"));  // reported by the attempt
      if (cancel && attempts == 2) stop.request_stop();
      return err("the bridge dropped the batch");
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(attempts, cancel ? 2 : attemptsFor(RequestKind::batch));
    EXPECT_EQ(s.error().isCancelled(), cancel);
    EXPECT_EQ(f.rep.failed(), 3);
    EXPECT_EQ(f.rep.done(), 1);
    EXPECT_EQ(f.rep.bytes(), 10);
    EXPECT_EQ(f.con.count("failed: a: "), 1u);
    EXPECT_EQ(f.con.count("failed: b: b went away"), 1u);
    EXPECT_EQ(f.con.count("failed: c: "), 1u);
  }
}

TEST(BatchRunner, SuccessReportsNothing) {
  Fixture f;
  BatchRunner b({}, f.rep, f.pause, {"a", "b"});
  int attempts = 0;
  Status s = b.run([&]() -> Status {
    b.done(0, 1);
    b.done(1, 2);
    return ++attempts < 3 ? err("again") : Status{};
  });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(f.rep.done(), 2);
  EXPECT_EQ(f.rep.bytes(), 3);
  EXPECT_EQ(f.rep.failed(), 0);
}

// Every part is tried under retry; a part that never succeeds is one failed
// part, whatever its attempts counted is taken back, and the parts that
// succeeded are each announced once.
TEST(PartRunner, FailedPartsAreCountedAndTheirBytesTakenBack) {
  Fixture f;
  std::mutex mu;
  std::multiset<int64_t> finished;
  std::atomic<int> tries5{0};
  PartRunner crew({}, f.pause, 6);
  const int64_t failed = crew.run(
      {0, 1, 2, 3, 4, 5},
      [&](int64_t i, char* buf) -> Status {
        EXPECT_NE(buf, nullptr);
        CountedBytes counted(f.rep);
        counted.add(100);
        if (i == 5) {
          ++tries5;
          return err("part 5 always breaks");
        }
        if (i == 2) {
          counted.restart();  // the body went again from its start
          counted.add(100);
        }
        counted.keep();
        return {};
      },
      [&](int64_t i) {
        std::lock_guard lk(mu);
        finished.insert(i);
      });
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(tries5.load(), attemptsFor(RequestKind::part));
  EXPECT_EQ(finished, (std::multiset<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(f.rep.bytes(), 500);
}

TEST(PartRunner, NothingIsHandedOutOnceCancelled) {
  Fixture f;
  std::stop_source stop;
  stop.request_stop();
  std::atomic<int> calls{0};
  PartRunner crew(stop.get_token(), f.pause, 4);
  crew.run({0, 1, 2}, [&](int64_t, char*) -> Status {
    ++calls;
    return {};
  });
  EXPECT_EQ(calls.load(), 0);
}

// What the attempts of a part runner did, as they tell it: attempts begun,
// streams they hold (an attempt holds one from its start until it lets it
// go or ends), the most held at once, and a gate they wait at.
struct Board {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, holding = 0, mostHolding = 0;
  bool open = false;

  void begin() {
    std::lock_guard lk(mu);
    ++started;
    mostHolding = std::max(mostHolding, ++holding);
    cv.notify_all();
  }
  void letGo(PartStream& s) {
    std::lock_guard lk(mu);
    --holding;
    s.release();
    cv.notify_all();
  }
  // Waits at the gate; false when st was cancelled first.
  bool pass(std::stop_token st) {
    // Registered before the lock is taken: it runs at once, taking the
    // lock, when st is cancelled already.
    std::stop_callback wake(st, [&] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    while (!open && !st.stop_requested()) cv.wait(lk);
    return open;
  }
  void openGate() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  // Waits until n attempts have begun; false after 20 s (a guard
  // against a hung test, not a measure).
  bool awaitStarted(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return started >= n; });
  }
};

// An attempt that lets its stream go has a worker of its own all the same:
// with parts held in flight, two per stream are, and no more than one per
// stream ever holds one. An attempt that keeps its stream keeps the crew to
// one part per stream.
TEST(PartRunner, AStreamLetGoCarriesTheNextPartWhileTheFirstWaits) {
  for (const bool letGo : {true, false}) {
    SCOPED_TRACE(letGo ? "let go" : "kept");
    Fixture f;
    Board b;
    std::atomic<int> done{0};
    PartRunner crew({}, f.pause, 4);  // two streams
    std::jthread t([&] {
      crew.run(
          {0, 1, 2, 3, 4, 5, 6, 7},
          [&](int64_t, char*, PartStream& s) -> Status {
            b.begin();
            if (letGo) b.letGo(s);
            b.pass({});
            if (!letGo) b.letGo(s);
            return {};
          },
          [&](int64_t) { ++done; });
    });
    const int inFlight = letGo ? 4 : 2;
    EXPECT_TRUE(b.awaitStarted(inFlight));
    {
      std::lock_guard lk(b.mu);
      EXPECT_EQ(b.started, inFlight);
    }
    b.openGate();
    t.join();
    EXPECT_EQ(done.load(), 8);
    EXPECT_EQ(b.started, 8);
    EXPECT_LE(b.mostHolding, 2);
  }
}

// An attempt that let its stream go and then failed asks for a stream
// again before its retry: with both streams held by other parts, the retry
// waits for one of them to end.
TEST(PartRunner, ARetryAfterTheStreamWasLetGoWaitsForAStream) {
  Fixture f;
  Board b;
  std::atomic<int> tries0{0};
  std::multiset<int64_t> finished;
  std::mutex mu;
  PartRunner crew({}, f.pause, 4);  // two streams, four workers
  std::jthread t([&] {
    crew.run(
        {0, 1, 2},
        [&](int64_t i, char*, PartStream& s) -> Status {
          b.begin();
          if (i != 0) {
            // Parts 1 and 2 hold both streams until the gate opens.
            b.pass({});
            b.letGo(s);
            return {};
          }
          if (++tries0 == 1) {
            b.letGo(s);
            EXPECT_TRUE(b.awaitStarted(3));  // parts 1 and 2 took both streams
            return err("the answer broke off");
          }
          b.letGo(s);
          return {};
        },
        [&](int64_t i) {
          std::lock_guard lk(mu);
          finished.insert(i);
        });
  });
  EXPECT_TRUE(b.awaitStarted(3));
  // Part 0 is in its back-off: its retry asks for a stream while parts 1
  // and 2 still hold both.
  f.clock.awaitSleeps(1);
  b.openGate();
  t.join();
  EXPECT_EQ(tries0.load(), 2);
  EXPECT_EQ(finished, (std::multiset<int64_t>{0, 1, 2}));
  EXPECT_LE(b.mostHolding, 2);
}

// Cancelled while every worker has a part in flight, their streams let go:
// the parts in flight end as failed (cancelled), the workers waiting for a
// stream or a part start nothing, and the run returns.
TEST(PartRunner, CancellationWhileOverlappedStartsNothingMore) {
  Fixture f;
  Board b;
  std::stop_source stop;
  std::atomic<int> done{0}, failedParts{0};
  PartRunner crew(stop.get_token(), f.pause, 4);
  int64_t failed = 0;
  std::jthread t([&] {
    failed = crew.run(
        {0, 1, 2, 3, 4, 5, 6, 7},
        [&](int64_t, char*, PartStream& s) -> Status {
          b.begin();
          b.letGo(s);
          if (!b.pass(stop.get_token())) return err(Error::cancelled());
          return {};
        },
        [&](int64_t) { ++done; }, [&](int64_t) { ++failedParts; });
  });
  const bool all = b.awaitStarted(4);  // two streams, four workers
  EXPECT_TRUE(all);
  stop.request_stop();
  t.join();
  EXPECT_EQ(b.started, 4);
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ(failedParts.load(), 4);
  EXPECT_EQ(failed, 4);
}

}  // namespace
}  // namespace qv
