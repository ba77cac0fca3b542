// Large-file download against the local bridge: how many parts are in
// flight at once, as the window ahead of the digest allows. The pull runs
// under a limiter whose bucket is empty and whose clock stands still (a
// manual fake clock), so every part that has received its first bytes
// waits there, in flight, until the test moves the clock on; the count of
// sleepers is the count of parts in flight.
#include <gtest/gtest.h>

#include <thread>

#include "engine/limiter.h"
#include "hash/sha256.h"
#include "integration/pull_fixture.h"

namespace pulltest {
namespace {

using namespace std::chrono_literals;
using qvtest::FakeClock;

// A guard against a hung test, not a measure.
constexpr auto kGuard = 20s;

// A limiter that holds every byte until let go: its bucket starts empty and
// its clock stands still.
struct Hold {
  static constexpr int64_t kRate = int64_t{1} << 30;
  FakeClock clock{FakeClock::Mode::manual};
  qv::Limiter limiter{kRate, clock};
  Hold() { limiter.wait({}, kRate); }
  // Parts in flight: each waits there with its first bytes.
  bool awaitInFlight(int n) { return clock.awaitSleepersWithin(n, kGuard); }
  int inFlight() { return clock.sleepers(); }
  // Fills the bucket for all that is left: the parts waiting go on, and
  // none waits again.
  void letGo() { clock.advance(1h); }
};

class PullWindowTest : public PullTest {
 protected:
  void SetUp() override {
    PullTest::SetUp();
    into = (tmp.path() / "ziel – 目的地").string();
    fs::create_directories(into);
  }

  // pullLarge of `path` (bytes already put) with `workers`, under the
  // hold's limiter.
  qv::Status large(Hold& hold, const std::string& path, const std::string& bytes, int64_t partSize,
                   int64_t workers, std::stop_token st = {}) {
    qv::Limits l;
    l.PartSize = partSize;
    auto c = client();
    qv::Entry e;
    e.Path = path;
    e.Size = static_cast<int64_t>(bytes.size());
    e.Mtime = "2024-02-03T04:05:06Z";
    e.Sha256 = qv::sha256Hex(bytes.data(), bytes.size());
    return qv::pullLarge({st, *c, rep, pause, qv::localFileSystem(), &hold.limiter, workers},
                         qv::LocalPath(into, ""), e, l);
  }

  std::string into;
  CaptureOut quiet;
  qv::Progress rep{false, clock, quiet};
};

// Parts of 8 MiB: 32 MiB ahead of the digest let no more than five be in
// flight whatever the workers; the window now grows with them, so a crew of
// six streams has all six busy.
TEST_F(PullWindowTest, TheWindowAheadOfTheDigestGrowsWithTheWorkers) {
  constexpr int64_t kPart = 8 << 20;
  const std::string path = "大きい/窓 –.bin";
  const std::string bytes = bytesOf(7 * kPart, 3);
  put(path, bytes);
  Hold hold;
  qv::Status st;
  std::jthread t([&] { st = large(hold, path, bytes, kPart, 12); });
  // 12 workers: 6 streams, each with a part; no more can start.
  EXPECT_TRUE(hold.awaitInFlight(6)) << "in flight " << hold.inFlight();
  EXPECT_EQ(hold.inFlight(), 6);
  hold.letGo();
  t.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(qvtest::readFile(into + "/" + path), bytes);
}

}  // namespace
}  // namespace pulltest
