/*
 * Checks how a LimitedReader passes on its source's bytes, reports them to a callback and charges
 * them to a Limiter. The source logs each requested length, while a fake clock records the
 * limiter's sleeps, so pacing is checked without real waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "engine/limited_reader.h"
#include "engine/limiter.h"
#include "support/fake_clock.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using qvtest::FakeClock;
using std::chrono::nanoseconds;

// A reader over a fixed text that records what it was asked for.
struct Source {
  explicit Source(std::string d = "") : data(std::move(d)) {}
  std::string data;
  size_t pos = 0;
  std::vector<size_t> asked;
  // The returned function holds a pointer to this Source, which must therefore stay in place and
  // outlive the reader.
  ByteSource fn() {
    return [this](char* buf, size_t len) -> Result<size_t> {
      asked.push_back(len);
      size_t n = std::min(len, data.size() - pos);
      std::copy_n(data.data() + pos, n, buf);
      pos += n;
      return n;
    };
  }
};

TEST(LimitedReader, NoLimitPassesDataAndCountsIt) {
  Source src{std::string(600000, 'x')};
  for (size_t i = 0; i < src.data.size(); ++i) src.data[i] = static_cast<char>(i * 31);
  std::vector<int64_t> counts;
  LimitedReader r(src.fn(), nullptr, {}, [&](int64_t n) { counts.push_back(n); });
  std::string got;
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, src.data);
  // The 1 MiB buffer is asked for in pieces of 262144. The third yields the last 75712 bytes and
  // the fourth finds the end, which adds no count.
  EXPECT_EQ(src.asked, (std::vector<size_t>{262144, 262144, 262144, 262144}));
  EXPECT_EQ(counts, (std::vector<int64_t>{262144, 262144, 600000 - 2 * 262144}));
}

TEST(LimitedReader, ChargesEachChunkAfterReadingIt) {
  FakeClock clock;
  Limiter l(262144, clock);
  Source src{std::string(3 * 262144, 'y')};
  int64_t counted = 0;
  size_t readsAtFirstSleep = 0;
  clock.onSleep([&](nanoseconds) {
    // A read precedes any sleep, so zero can stand for "not yet set".
    if (!readsAtFirstSleep) readsAtFirstSleep = src.asked.size();
  });
  LimitedReader r(src.fn(), &l, {}, [&](int64_t n) { counted += n; });
  std::vector<char> buf(262144);
  while (*r.read(buf.data(), buf.size()) > 0) {
  }
  EXPECT_EQ(counted, 3 * 262144);
  // The full bucket covers the first chunk; the other two each need one second at 262144 bytes per
  // second.
  EXPECT_EQ(clock.sleeps(), (std::vector<nanoseconds>{1s, 1s}));
  EXPECT_EQ(readsAtFirstSleep, 2u);  // the second chunk was read, then held back
}

TEST(LimitedReader, ErrorsAndEndOfDataPassThroughUncharged) {
  FakeClock clock;
  Limiter l(10, clock);
  int calls = 0;
  ByteSource failing = [&](char*, size_t) -> Result<size_t> {
    ++calls;
    return err("read /x: Input/output error");
  };
  LimitedReader r(failing, &l, {}, [&](int64_t) { ADD_FAILURE() << "callback on error"; });
  char buf[16];
  auto got = r.read(buf, sizeof buf);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read /x: Input/output error");
  Source empty;
  LimitedReader e(empty.fn(), &l, {}, [&](int64_t) { ADD_FAILURE() << "callback at end"; });
  auto end = e.read(buf, sizeof buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  EXPECT_TRUE(clock.sleeps().empty());
  // The bucket is still full.
  l.wait({}, 10);
  // The fake clock has not moved, so no refill could hide an earlier charge.
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(LimitedReader, CancellationDuringTheChargeReturnsTheBytesRead) {
  FakeClock clock(FakeClock::Mode::manual);
  Limiter l(100, clock);
  // Drains the bucket, so the 50 bytes read below must wait. The manual clock is never advanced,
  // which leaves the stop request as the only way out.
  l.wait({}, 100);
  Source src{std::string(50, 'z')};
  std::stop_source stop;
  LimitedReader r(src.fn(), &l, stop.get_token());
  Result<size_t> got;
  char buf[64];
  std::jthread t([&] { got = r.read(buf, sizeof buf); });
  // Stopping before the thread sleeps would test a cancelled start instead of a cancelled charge.
  clock.awaitSleepers(1);
  stop.request_stop();
  // The thread writes got, so it must finish before got is read.
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 50u);
}

}  // namespace
}  // namespace qv
