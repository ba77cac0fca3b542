#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "engine/limiter.h"
#include "support/fake_clock.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using qvtest::FakeClock;
using std::chrono::nanoseconds;

nanoseconds total(const std::vector<nanoseconds>& v) {
  return std::accumulate(v.begin(), v.end(), nanoseconds(0));
}

TEST(Limiter, FullBucketThenShortfallWaits) {
  FakeClock clock;
  Limiter l(1000000, clock);
  l.wait({}, 1000000);  // the first second's worth passes at once
  EXPECT_TRUE(clock.sleeps().empty());
  l.wait({}, 500000);
  EXPECT_EQ(clock.sleeps(), std::vector<nanoseconds>{500ms});
  l.wait({}, 1);
  EXPECT_EQ(clock.sleeps().back(), 1us);
}

TEST(Limiter, RefillIsCappedAtOneSecond) {
  FakeClock clock;
  Limiter l(1000000, clock);
  clock.advance(10s);
  l.wait({}, 1000000);
  EXPECT_TRUE(clock.sleeps().empty());
  // Ten idle seconds did not bank ten seconds of traffic.
  l.wait({}, 250000);
  EXPECT_EQ(clock.sleeps(), std::vector<nanoseconds>{250ms});
}

TEST(Limiter, ChargeAboveTheRateIsGrantedInAboutNOverRate) {
  struct Case {
    int64_t rate, n;
    bool emptyFirst;
    nanoseconds want;  // total wait
  } cases[] = {
      {100000, 262144, false, 1621440us},  // full bucket: the excess over one second
      {100000, 262144, true, 2621440us},   // empty bucket: all of it
      {1, 5, false, 4s},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Limiter l(c.rate, clock);
    if (c.emptyFirst) l.wait({}, c.rate);
    l.wait({}, c.n);
    nanoseconds got = total(clock.sleeps());
    EXPECT_GE(got, c.want) << c.rate << " " << c.n;
    EXPECT_LE(got, c.want + 1us) << c.rate << " " << c.n;
  }
}

TEST(Limiter, LongRunAverageHoldsTheRate) {
  // Mixed charge sizes, some above the rate, with time passing between them.
  FakeClock clock;
  const int64_t rate = 300000;
  Limiter l(rate, clock);
  const Clock::time_point start = clock.now();
  int64_t sent = 0;
  for (int i = 0; i < 400; ++i) {
    int64_t n = (i % 7 == 0) ? 262144 : 1000 + (i * 7919) % 60000;
    l.wait({}, n);
    sent += n;
    if (i % 5 == 0) clock.advance(10ms);
  }
  const double secs = std::chrono::duration<double>(clock.now() - start).count();
  // The first second's worth passes free; the rest is paced exactly.
  EXPECT_NEAR(static_cast<double>(sent - rate) / secs, static_cast<double>(rate), rate * 0.001);
}

TEST(Limiter, CancellationEndsTheWaitWithNothingCharged) {
  FakeClock clock(FakeClock::Mode::manual);
  Limiter l(1000, clock);
  l.wait({}, 1000);  // drain
  std::stop_source stop;
  std::jthread t([&] { l.wait(stop.get_token(), 500); });
  clock.awaitSleepers(1);
  stop.request_stop();
  t.join();
  // Half a second refills 500 tokens; had the cancelled wait charged its
  // 500, this charge would have to sleep. A sleep here cancels itself and
  // is seen in the count.
  clock.advance(500ms);
  std::stop_source probe;
  clock.onSleep([&](nanoseconds) { probe.request_stop(); });
  const size_t before = clock.sleeps().size();
  l.wait(probe.get_token(), 500);
  EXPECT_EQ(clock.sleeps().size(), before);
}

}  // namespace
}  // namespace qv
