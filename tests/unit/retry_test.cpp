/*
 * Each test plays a scripted series of outcomes to retry() and checks how often the operation ran,
 * how long each wait was and which error came back. The fake clock records the waits instead of
 * spending real time, and its sleep hook lets a test look at the shared pause or request a stop in
 * the middle of a wait. Both the retry call and the test hold the same pause and stop source,
 * which is how their effects on each other become visible.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bridge/retry.h"
#include "support/fake_clock.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using qvtest::FakeClock;
using std::chrono::nanoseconds;

// One scripted outcome of the operation.
struct Outcome {
  int64_t status;  // 0: success; -1: an error without a bridge answer
  // In seconds, and used only when the status is a bridge answer.
  int64_t retryAfter = 0;
};

// The call number goes into the message, so the error that retry() returns shows which attempt it
// came from.
Status make(const Outcome& o, int call) {
  if (o.status == 0) return {};
  if (o.status < 0) return err(fmt::format("connection reset (call {})", call));
  ApiError a{o.status, fmt::format("answer of call {}", call), false,
             std::chrono::seconds(o.retryAfter)};
  // Wrapped, as the request helpers do, to show that wrapping keeps the answer.
  return err(Error::api(a).wrap("batch: "));
}

// The clock must stay ahead of the pause, whose initialiser uses it.
struct Fixture {
  FakeClock clock;
  Pause pause{clock};
  std::stop_source stop;
  int calls = 0;

  Status run(int attempts, const std::vector<Outcome>& script) {
    return retry(
        stop.get_token(), attempts,
        [&]() -> Status {
          // calls still holds the number of earlier calls here, so it is the index of the current
          // outcome. Past the end, the last outcome repeats: with {{500}, {404}}, calls 0, 1 and 2
          // would pick 500, 404 and 404. The script needs at least one outcome, or at() throws.
          const Outcome& o = script.at(std::min<size_t>(calls, script.size() - 1));
          return make(o, ++calls);
        },
        pause);
  }
};

std::vector<nanoseconds> secs(std::initializer_list<int> s) {
  std::vector<nanoseconds> v;
  for (int x : s) v.push_back(std::chrono::seconds(x));
  return v;
}

// Ordinary failures wait 1 s, doubling up to 30 s, and the last failed attempt is followed by a
// wait as well, so 5 attempts give 5 waits. A 503 has its own wait and neither uses an attempt nor
// moves the doubling on: with 2 attempts, 500, 503 and 500 wait 1, 5 and 2 s over three calls.
TEST(Retry, Schedule) {
  struct Case {
    const char* name;
    int attempts;
    std::vector<Outcome> script;  // the last outcome repeats
    int wantCalls;
    std::vector<nanoseconds> wantSleeps;
    const char* wantErr;  // nullptr: success
  } cases[] = {
      {"success at once", 5, {{0}}, 1, {}, nullptr},
      {"404 is final", 5, {{404}}, 1, {}, "batch: answer of call 1 (HTTP 404)"},
      {"400 is final", 5, {{400}}, 1, {}, "batch: answer of call 1 (HTTP 400)"},
      {"401 is final", 5, {{401}}, 1, {}, "batch: answer of call 1 (HTTP 401)"},
      {"403 is final", 5, {{403}}, 1, {}, "batch: answer of call 1 (HTTP 403)"},
      {"507 is final", 5, {{507}}, 1, {}, "batch: answer of call 1 (HTTP 507)"},
      {"500 every time, 5 attempts",
       5,
       {{500}},
       5,
       secs({1, 2, 4, 8, 16}),
       "batch: answer of call 5 (HTTP 500)"},
      {"transport failure every time, 6 attempts",
       6,
       {{-1}},
       6,
       secs({1, 2, 4, 8, 16, 30}),
       "connection reset (call 6)"},
      {"back-off capped at 30 s",
       8,
       {{429}},
       8,
       secs({1, 2, 4, 8, 16, 30, 30, 30}),
       "batch: answer of call 8 (HTTP 429)"},
      {"500 then success", 5, {{500}, {500}, {0}}, 3, secs({1, 2}), nullptr},
      {"final status after a retried one",
       5,
       {{500}, {404}},
       2,
       secs({1}),
       "batch: answer of call 2 (HTTP 404)"},
      {"503 waits its Retry-After", 5, {{503, 10}, {0}}, 2, secs({10}), nullptr},
      {"503 without Retry-After waits 3 s", 5, {{503, 0}, {0}}, 2, secs({3}), nullptr},
      {"503 with the largest Retry-After waits an hour",
       5,
       {{503, INT64_MAX}, {0}},
       2,
       secs({3600}),
       nullptr},
      {"503 just beyond an hour waits an hour", 5, {{503, 3601}, {0}}, 2, secs({3600}), nullptr},
      {"503 with a negative Retry waits 3 s", 5, {{503, INT64_MIN}, {0}}, 2, secs({3}), nullptr},
      {"503 does not use up an attempt", 1, {{503, 7}, {503, 0}, {0}}, 3, secs({7, 3}), nullptr},
      {"503 between failures keeps the attempt index",
       2,
       {{500}, {503, 5}, {500}},
       3,
       secs({1, 5, 2}),
       "batch: answer of call 3 (HTTP 500)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Status got = f.run(c.attempts, c.script);
    EXPECT_EQ(f.calls, c.wantCalls) << c.name;
    // Compares the complete list, so a surplus wait, for instance after a success or a final
    // status, fails the case as well.
    EXPECT_EQ(f.clock.sleeps(), c.wantSleeps) << c.name;
    if (c.wantErr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.wantErr) << c.name;
      EXPECT_FALSE(got.error().isCancelled()) << c.name;
    } else {
      // The streamed part is evaluated only if the expectation fails, so error() is not called on
      // a success.
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    }
  }
}

TEST(Retry, BusySetsThePauseForTheWholeWait) {
  Fixture f;
  std::vector<nanoseconds> pauseLeft;  // pause-until minus now, seen at each wait
  // The hook runs before the fake clock has moved for this wait, so the difference is the full
  // length of the pause.
  f.clock.onSleep([&](nanoseconds) { pauseLeft.push_back(f.pause.until() - f.clock.now()); });
  ASSERT_TRUE(f.run(5, {{503, 10}, {0}}));
  EXPECT_EQ(pauseLeft, secs({10}));
  // Ordinary failures leave the pause alone.
  Fixture g;
  // No failure here is a 503, so the end of the pause must still lie in the past at both waits.
  g.clock.onSleep([&](nanoseconds) { EXPECT_LT(g.pause.until(), g.clock.now()); });
  ASSERT_TRUE(g.run(5, {{500}, {-1}, {0}}));
  EXPECT_EQ(g.clock.sleeps().size(), 2u);
}

TEST(Retry, AHugeRetryAfterPausesForTheBoundNotForever) {
  // 2^63 - 1 s overflows nanoseconds; cut first, the pause is one hour ahead
  // and the sleep one hour long, both positive.
  Fixture f;
  std::vector<nanoseconds> pauseLeft;
  f.clock.onSleep([&](nanoseconds) { pauseLeft.push_back(f.pause.until() - f.clock.now()); });
  ASSERT_TRUE(f.run(5, {{503, INT64_MAX}, {0}}));
  EXPECT_EQ(pauseLeft, secs({3600}));
  // The sleep is checked apart from the pause, since each is derived from the bounded value and
  // either could overflow without it.
  EXPECT_EQ(f.clock.sleeps(), secs({3600}));
}

// The value must be a whole number with an optional sign and nothing else; a date, a fraction or a
// leading space gives 0. Results are held between 0 and 3600, and numbers too long for 64 bits go
// to the bound on their side. A 0 then means the 3 s default wait in the schedule above.
TEST(RetryAfter, Parse) {
  struct Case {
    const char* value;
    int64_t want;  // seconds
  } cases[] = {
      {"120", 120},
      {"0", 0},
      {"+7", 7},
      {"-5", 0},
      {"", 0},
      {"1.5", 0},
      {" 5", 0},
      {"+", 0},
      {"-", 0},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
      {"3600", 3600},
      {"3601", 3600},
      {"9223372036854775807", 3600},
      {"99999999999999999999999999", 3600},
      {"-9223372036854775808", 0},
      {"-99999999999999999999999999", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseRetryAfter(c.value), std::chrono::seconds(c.want)) << '"' << c.value << '"';
}

// The newest busy answer replaces the pause even when it ends sooner: 60 s become 5 s. The single
// recorded wait also shows that retry() does not sit out an existing pause before its first
// attempt.
TEST(Retry, LaterBusyMovesThePauseEarlier) {
  Fixture f;
  f.pause.busy(60s);
  std::vector<nanoseconds> pauseLeft;
  f.clock.onSleep([&](nanoseconds) { pauseLeft.push_back(f.pause.until() - f.clock.now()); });
  ASSERT_TRUE(f.run(5, {{503, 5}, {0}}));
  EXPECT_EQ(pauseLeft, secs({5}));
}

// The script would succeed at once, so the error can only come from a check made before the
// operation is called.
TEST(Retry, CancelledBeforeTheFirstAttempt) {
  Fixture f;
  f.stop.request_stop();
  Status got = f.run(5, {{0}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().isCancelled());
  EXPECT_EQ(f.calls, 0);
}

TEST(Retry, CancellationEndsAnyWait) {
  // Each script's waits are cancelled in turn: the k-th wait ends the call
  // with the cancellation error and the operation is not called again.
  struct Case {
    const char* name;
    int attempts;
    std::vector<Outcome> script;
    // How many waits the script has when nothing stops it; the loop below cancels in each of them
    // once.
    int waits;
  } cases[] = {
      {"back-off waits, the last included", 3, {{500}}, 3},
      {"503 waits", 3, {{503, 9}, {503, 0}, {0}}, 2},
  };
  for (const auto& c : cases) {
    for (int k = 0; k < c.waits; ++k) {
      Fixture f;
      int seen = 0;
      // The stop is requested from within the wait itself, so the wait has begun and must notice
      // it.
      f.clock.onSleep([&](nanoseconds) {
        if (seen++ == k) f.stop.request_stop();
      });
      Status got = f.run(c.attempts, c.script);
      ASSERT_FALSE(got) << c.name << " wait " << k;
      // This holds for the wait after the last attempt too, where the cancellation takes the place
      // of the operation's own HTTP 500 error.
      EXPECT_TRUE(got.error().isCancelled()) << c.name << " wait " << k;
      // Every wait follows one call, so wait k, counted from 0, comes after k + 1 calls.
      EXPECT_EQ(f.calls, k + 1) << c.name << " wait " << k;
    }
  }
}

TEST(Retry, CancellationWakesABlockedWait) {
  // In manual mode the sleeper stays blocked, so only the stop request can end the wait.
  FakeClock clock(FakeClock::Mode::manual);
  Pause pause(clock);
  std::stop_source stop;
  Status got;
  std::jthread t([&] {
    got = retry(
        stop.get_token(), 5, [] { return Status(err("down")); }, pause);
  });
  // Without this the stop could arrive before the first attempt, and the test would no longer
  // cover a blocked wait.
  clock.awaitSleepers(1);
  stop.request_stop();
  // The other thread writes the result, so it may be read only after the join.
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().isCancelled());
}

}  // namespace
}  // namespace qv
