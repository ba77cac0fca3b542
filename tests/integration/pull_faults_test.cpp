// Pull against a misbehaving bridge: busy and failing answers, files missing
// from a batch or changed in it, answers that ignore the range, connections
// cut mid-body. Each ends as it should, and a rerun completes the pull.
#include <gtest/gtest.h>

#include "integration/pull_fixture.h"

using qv::api::Route;

namespace pulltest {
namespace {

using namespace std::chrono_literals;

class PullFaultTest : public PullTest {
 protected:
  void SetUp() override {
    PullTest::SetUp();
    for (int i = 0; i < 5; ++i) put("small/f" + std::to_string(i), bytesOf(100 + i, i));
    put("large.bin", bytesOf(4500, 99));  // 5 parts
  }

  void expectComplete() {
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(qvtest::readFile(dest + "/small/f" + std::to_string(i)), bytesOf(100 + i, i)) << i;
    EXPECT_EQ(qvtest::readFile(dest + "/large.bin"), bytesOf(4500, 99));
    for (const auto& f : tree(dest)) EXPECT_EQ(f.find(".quorvel"), std::string::npos) << f;
  }

  // The bytes and files the last done report gave.
  std::pair<int64_t, int64_t> lastReport() {
    auto r = srv->doneReports();
    if (r.empty()) return {-1, -1};
    return {r.back().bytes, r.back().files};
  }

  static constexpr int64_t kTotal = 100 + 101 + 102 + 103 + 104 + 4500;
};

TEST_F(PullFaultTest, TransientAnswersAreWaitedOutAndRetried) {
  struct Case {
    const char* name;
    std::function<void(devbridge::Faults&)> inject;
    std::vector<std::chrono::nanoseconds> wantSleeps;  // as the fake clock saw them, in order
  } cases[] = {
      {"busy batch, Retry-After 7",
       [](auto& f) { f.failNext(Route::DownloadBatch, 1, 503, 7); },
       {7s}},
      {"busy part, no Retry-After", [](auto& f) { f.failNext(Route::Download, 1, 503); }, {3s}},
      {"batch 500 twice", [](auto& f) { f.failNext(Route::DownloadBatch, 2, 500); }, {1s, 2s}},
      {"part 500 once", [](auto& f) { f.failNext(Route::Download, 1, 500); }, {1s}},
      {"batch cut mid-stream", [](auto& f) { f.dropAfter(Route::DownloadBatch, 60); }, {1s}},
      {"part cut mid-body", [](auto& f) { f.dropAfter(Route::Download, 300); }, {1s}},
      {"batch without its last file", [](auto& f) { f.omitFile(Route::DownloadBatch); }, {1s}},
      {"batch with a changed file", [](auto& f) { f.wrongDigest(Route::DownloadBatch); }, {1s}},
      {"part answered 200", [](auto& f) { f.ignoreRange(1); }, {1s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    srv->faults().clear();
    c.inject(srv->faults());
    const size_t sleepsBefore = clock.sleeps().size();
    auto st = pull({dest});
    ASSERT_TRUE(st) << st.error().message() << console.errText();
    auto sleeps = clock.sleeps();
    std::vector<std::chrono::nanoseconds> mine(sleeps.begin() + sleepsBefore, sleeps.end());
    // The pool's own pause waits (after a 503) come on top; the retry waits
    // are the ones asked for.
    for (auto w : c.wantSleeps)
      EXPECT_NE(std::find(mine.begin(), mine.end(), w), mine.end()) << w.count();
    expectComplete();
    // A failed try's bytes were taken back: the total is exact.
    EXPECT_EQ(lastReport(), std::make_pair(kTotal, int64_t{6}));
  }
}

TEST_F(PullFaultTest, BatchThatNeverArrivesWholeFailsEveryFileThenRerunCompletes) {
  srv->faults().omitFile(Route::DownloadBatch, 5);
  auto st = pull({dest});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "transfer finished with 5 failed files");
  const std::string err = console.errText();
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(err.find(fmt::format("  failed: small/f{}: small/f4 missing from batch\n", i)),
              std::string::npos)
        << err;
  EXPECT_EQ(srv->log().count(Route::DownloadBatch), 5);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s}));
  // Files that did verify in the failed attempts stay, counted once.
  EXPECT_EQ(qvtest::readFile(dest + "/small/f0"), bytesOf(100, 0));
  EXPECT_EQ(lastReport(), std::make_pair(int64_t{100 + 101 + 102 + 103 + 4500}, int64_t{5}));

  st = pull({dest});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(
      console.errText().starts_with("6 files on the bridge; 5 already here; 1 to fetch (104 B)"));
  expectComplete();
}

TEST_F(PullFaultTest, ChangedFileNeverReplacesTheLocalOne) {
  qvtest::writeFile(dest + "/small/f0", "the user's own older file");
  srv->faults().wrongDigest(Route::DownloadBatch, 5);
  auto st = pull({dest});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "transfer finished with 5 failed files");
  EXPECT_NE(console.errText().find("  failed: small/f0: small/f0 did not verify\n"),
            std::string::npos)
      << console.errText();
  EXPECT_EQ(qvtest::readFile(dest + "/small/f0"), "the user's own older file");
  EXPECT_FALSE(fs::exists(dest + "/small/f0.quorvel-tmp"));

  st = pull({dest});
  ASSERT_TRUE(st) << st.error().message();
  expectComplete();
}

TEST_F(PullFaultTest, RangeIgnoredEveryTimeFailsThePartsAndKeepsTheSideFiles) {
  srv->faults().ignoreRange(-1);
  auto st = pull({dest});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "transfer finished with 1 failed files");
  EXPECT_NE(console.errText().find("  failed: large.bin: 5 parts failed\n"), std::string::npos)
      << console.errText();
  // Counted as the fault fires: the request log may miss an answer whose
  // connection the client closed as soon as it saw the wrong status.
  EXPECT_EQ(srv->faults().fired(devbridge::fault::kNoRange, Route::Download), 5 * 6);
  EXPECT_TRUE(fs::exists(dest + "/large.bin.quorvel-part"));
  EXPECT_FALSE(fs::exists(dest + "/large.bin"));
  // None of the 200 answers' bytes stayed counted.
  EXPECT_EQ(lastReport(), std::make_pair(int64_t{100 + 101 + 102 + 103 + 104}, int64_t{5}));

  srv->faults().clear();
  st = pull({dest});
  ASSERT_TRUE(st) << st.error().message();
  expectComplete();
}

TEST_F(PullFaultTest, FinalAnswersAreNotRetried) {
  srv->faults().failNext(Route::DownloadBatch, 1, 404);
  srv->faults().failNext(Route::Download, -1, 403);
  auto st = pull({dest});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "transfer finished with 6 failed files");
  EXPECT_EQ(srv->log().count(Route::DownloadBatch), 1);
  EXPECT_EQ(srv->log().count(Route::Download), 5);  // each part once
  EXPECT_TRUE(clock.sleeps().empty());
}

}  // namespace
}  // namespace pulltest
