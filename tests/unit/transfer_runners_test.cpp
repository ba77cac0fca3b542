// The batch runner and the part runner that push and pull share: what a
// failed, a cancelled and a partly successful run leave in the counters and
// the failure lines.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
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

}  // namespace
}  // namespace qv
