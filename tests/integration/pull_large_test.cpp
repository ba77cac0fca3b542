// Large-file download: part arithmetic, resuming from a done list, the final
// checks, and the cases the bridge's limits or the manifest make odd.
#include <gtest/gtest.h>

#include <thread>

#include "hash/sha256.h"
#include "integration/pull_fixture.h"
#include "local/part_file.h"

using qv::api::Route;

namespace pulltest {
namespace {

using namespace std::chrono_literals;

class PullLargeTest : public PullTest {
 protected:
  // pullLarge on its own, as a pool worker runs it.
  qv::Status large(const qv::Entry& e, int64_t partSize, std::stop_token st = {}) {
    qv::Limits l;
    l.PartSize = partSize;
    auto c = client();
    return qv::pullLarge({st, *c, rep, pause, qv::localFileSystem(), nullptr, 6},
                         qv::LocalPath(dest, ""), e, l);
  }

  qv::Entry entry(const std::string& path, const std::string& bytes, bool digest = true) {
    qv::Entry e;
    e.Path = path;
    e.Size = static_cast<int64_t>(bytes.size());
    e.Mtime = "2024-02-03T04:05:06.5+01:00";
    if (digest) e.Sha256 = qv::sha256Hex(bytes.data(), bytes.size());
    return e;
  }

  // Sizes of the ranged answers, sorted.
  std::vector<int64_t> partSizesServed() {
    std::vector<int64_t> v;
    for (const auto& r : srv->log().entries())
      if (r.route == Route::Download && r.status == 206) v.push_back(r.bytesOut);
    std::sort(v.begin(), v.end());
    return v;
  }

  CaptureOut quiet;
  qv::Progress rep{false, clock, quiet};
};

TEST_F(PullLargeTest, PartsCoverTheFileExactly) {
  struct Case {
    int64_t size, partSize;
    std::vector<int64_t> want;
  } cases[] = {
      {10, 4, {2, 4, 4}},
      {8, 4, {4, 4}},
      {1, 1000, {1}},
      {3001, 1000, {1, 1000, 1000, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string bytes = bytesOf(c.size, 3);
    put("f.bin", bytes, 1700000000);
    srv->log().clear();
    auto st = large(entry("f.bin", bytes), c.partSize);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(partSizesServed(), c.want);
    EXPECT_EQ(qvtest::readFile(dest + "/f.bin"), bytes);
    // 04:05:06.5+01:00 is 03:05:06.5 UTC.
    EXPECT_EQ(mtimeOf(dest + "/f.bin"), 1706929506);
    EXPECT_FALSE(fs::exists(dest + "/f.bin.quorvel-part"));
    EXPECT_FALSE(fs::exists(dest + "/f.bin.quorvel-part.done"));
  }
}

TEST_F(PullLargeTest, ResumesFromTheDoneListOnly) {
  const std::string bytes = bytesOf(4500, 1);
  put("r.bin", bytes);
  // Parts 0 and 2 in place, the rest stale; the list also holds junk, a
  // number out of range and a number cut off at the end (no space after it).
  std::string part = std::string(4500, 'x');
  part.replace(0, 1000, bytes.substr(0, 1000));
  part.replace(2000, 1000, bytes.substr(2000, 1000));
  qvtest::writeFile(dest + "/r.bin.quorvel-part", part);
  qvtest::writeFile(dest + "/r.bin.quorvel-part.done", "2 junk 0 77 -1 3");

  auto st = large(entry("r.bin", bytes), 1000);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(partSizesServed(), (std::vector<int64_t>{500, 1000, 1000}));  // parts 1, 3, 4
  EXPECT_EQ(qvtest::readFile(dest + "/r.bin"), bytes);
  EXPECT_EQ(rep.bytes(), 4500);
  EXPECT_EQ(rep.done(), 1);
}

TEST_F(PullLargeTest, DoneListWithoutItsPartFileIsNotTrusted) {
  const std::string bytes = bytesOf(3000, 2);
  put("d.bin", bytes);
  qvtest::writeFile(dest + "/d.bin.quorvel-part.done", "0 1 2 ");
  auto st = large(entry("d.bin", bytes, /*digest=*/false), 1000);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(partSizesServed().size(), 3u);
  EXPECT_EQ(qvtest::readFile(dest + "/d.bin"), bytes);
}

TEST_F(PullLargeTest, DigestMismatchRemovesBothSideFilesAndTheNextRunStartsAfresh) {
  const std::string bytes = bytesOf(2500, 4);
  put("m.bin", bytes);
  qvtest::writeFile(dest + "/m.bin.quorvel-part", std::string(2500, 'z'));
  qvtest::writeFile(dest + "/m.bin.quorvel-part.done", "0 1 2 ");
  qvtest::writeFile(dest + "/m.bin", "older");

  auto st = large(entry("m.bin", bytes), 1000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "checksum mismatch after download");
  EXPECT_EQ(rep.failed(), 1);
  EXPECT_FALSE(fs::exists(dest + "/m.bin.quorvel-part"));
  EXPECT_FALSE(fs::exists(dest + "/m.bin.quorvel-part.done"));
  EXPECT_EQ(qvtest::readFile(dest + "/m.bin"), "older");
  EXPECT_TRUE(partSizesServed().empty());

  st = large(entry("m.bin", bytes), 1000);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(qvtest::readFile(dest + "/m.bin"), bytes);
}

TEST_F(PullLargeTest, OddLimitsAndEntries) {
  put("e.bin", "");
  put("t.bin", "0123456789");

  // No usable part size: the file fails, nothing is created.
  for (int64_t ps : {0, -5}) {
    auto st = large(entry("t.bin", "0123456789"), ps);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), fmt::format("the bridge gave an unusable part size ({})", ps));
  }
  EXPECT_FALSE(fs::exists(dest));

  // A file of size 0 needs no request and lands verified.
  auto st = large(entry("e.bin", ""), 0);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(qvtest::readFile(dest + "/e.bin"), "");
  EXPECT_EQ(srv->log().count(Route::Download), 0);

  // A time that does not read leaves the file's own time; it still counts.
  qv::Entry e = entry("t.bin", "0123456789");
  e.Mtime = "yesterday";
  st = large(e, 4);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(qvtest::readFile(dest + "/t.bin"), "0123456789");
  EXPECT_GT(mtimeOf(dest + "/t.bin"), 1700000000);

  // A size the bridge's file does not have: its parts fail, nothing lands.
  e = entry("t.bin", "0123456789");
  e.Path = "t.bin";
  e.Size = 4000;
  e.Sha256.reset();
  fs::remove(dest + "/t.bin");
  st = large(e, 1000);
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(dest + "/t.bin"));
  EXPECT_EQ(rep.done(), 2);
  EXPECT_EQ(rep.failed(), 3);
}

TEST_F(PullLargeTest, APartCutMidwayGoesOnFromTheBytesItHas) {
  struct Case {
    int64_t cutAt;
    bool digest;
  } cases[] = {{300, true}, {1, true}, {999, true}, {300, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("cut at {}{}", c.cutAt, c.digest ? "" : ", no digest"));
    const std::string bytes = bytesOf(3000, 6);
    put("g.bin", bytes);
    srv->log().clear();
    qv::Progress counted{false, clock, quiet};
    // The first ranged answer breaks off after cutAt bytes; its retry asks
    // only for the rest, and those first bytes (in the digest already when
    // the part was next in line) are never written again. When the break
    // comes with the answer's head, libcurl reports it before the answer is
    // handed over, and the part starts afresh.
    srv->faults().dropAfter(Route::Download, c.cutAt);
    auto cl = client();
    qv::Limits l;
    l.PartSize = 1000;
    auto st = qv::pullLarge({{}, *cl, counted, pause, qv::localFileSystem(), nullptr, 6},
                            qv::LocalPath(dest, ""), entry("g.bin", bytes, c.digest), l);
    ASSERT_TRUE(st) << st.error().message();
    std::vector<int64_t> resumed{c.cutAt, 1000 - c.cutAt, 1000, 1000},
        afresh{c.cutAt, 1000, 1000, 1000};
    std::sort(resumed.begin(), resumed.end());
    const std::vector<int64_t> served = partSizesServed();
    EXPECT_TRUE(served == resumed || served == afresh) << ::testing::PrintToString(served);
    EXPECT_EQ(qvtest::readFile(dest + "/g.bin"), bytes);
    EXPECT_EQ(counted.bytes(), 3000);  // the cut bytes count once
    fs::remove(dest + "/g.bin");
  }
}

TEST_F(PullLargeTest, CancellationReturnsPromptlyAndKeepsTheSideFiles) {
  const std::string bytes = bytesOf(5000, 5);
  put("c.bin", bytes);
  // Every ranged answer hangs before its first byte.
  std::stop_source stop;
  std::atomic<bool> returned{false};
  srv->faults().slowFirstByte(Route::Download, 10s, -1);
  qv::Status st;
  std::jthread t([&] {
    st = large(entry("c.bin", bytes), 1000, stop.get_token());
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned.load());
  const auto t0 = std::chrono::steady_clock::now();
  stop.request_stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isCancelled()) << st.error().message();
  EXPECT_EQ(rep.failed(), 0);  // an interruption is not a failure
  EXPECT_TRUE(fs::exists(dest + "/c.bin.quorvel-part"));
  EXPECT_FALSE(fs::exists(dest + "/c.bin"));
  srv->faults().clear();
}

}  // namespace
}  // namespace pulltest
