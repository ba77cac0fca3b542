// Push under a misbehaving bridge: busy answers, passing and final errors,
// answers that do not verify, damaged parts. Back-off runs on the fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "integration/push_fixture.h"

using qv::api::Route;

namespace pushtest {
namespace {

using namespace std::chrono_literals;

class PushFaults : public PushFixture {
 public:
  // Eight small files (two batches of at most five) and one large file of
  // 4500 bytes (five parts, the last of 500).
  void SetUp() override {
    PushFixture::SetUp();
    for (int i = 0; i < 8; ++i) put(fmt::format("s{}.txt", i), bytesOf(100 + i, i));
    put("large.bin", bytesOf(4500, 99));
    total = 0;
    for (const auto& [rel, bytes] : readTree(local())) total += static_cast<int64_t>(bytes.size());
  }
  size_t count(std::chrono::nanoseconds d) {
    auto s = clock().sleeps();
    return static_cast<size_t>(std::count(s.begin(), s.end(), d));
  }
  int64_t total = 0;
};

TEST_F(PushFaults, RecoverableFaultsEndInACompletePush) {
  struct Case {
    const char* name;
    std::function<void(devbridge::Faults&)> inject;
    std::function<void(PushFaults&)> check;
  } cases[] = {
      {"busy batch with Retry-After: waits, not counted, pauses the pool",
       [](auto& f) { f.failNext(Route::UploadBatch, 7, 503, 2); },
       [](PushFaults& t) {
         // Seven busy answers are more than five attempts: the wait took none.
         EXPECT_GE(t.count(2s), 7u);
         EXPECT_GT(t.pause().until(), qv::Clock::time_point{});
         EXPECT_EQ(t.requests(Route::UploadBatch, 503), 7);
       }},
      {"busy part without Retry-After waits 3 s",
       [](auto& f) { f.failNext(Route::UploadPart, 2, 503); },
       [](PushFaults& t) { EXPECT_GE(t.count(3s), 2u); }},
      {"500s on batches back off 1 s, 2 s", [](auto& f) { f.failNext(Route::UploadBatch, 2, 500); },
       [](PushFaults& t) {
         EXPECT_GE(t.count(1s), 1u);
         EXPECT_EQ(t.requests(Route::UploadBatch, 500), 2);
       }},
      {"500s on init, part and complete",
       [](auto& f) {
         f.failNext(Route::UploadInit, 1, 500);
         f.failNext(Route::UploadPart, 2, 500);
         f.failNext(Route::UploadComplete, 2, 502);
       },
       [](PushFaults& t) { EXPECT_EQ(t.requests(Route::UploadComplete), 3); }},
      {"an answer missing one file: the batch goes again, counted once",
       [](auto& f) { f.omitFile(Route::UploadBatch); },
       [](PushFaults& t) {
         EXPECT_EQ(t.srv->faults().fired(devbridge::fault::kOmitFile), 1);
         EXPECT_EQ(t.requests(Route::UploadBatch), 3);
       }},
      {"a wrong digest in the answer: the batch goes again",
       [](auto& f) { f.wrongDigest(Route::UploadBatch); },
       [](PushFaults& t) { EXPECT_EQ(t.requests(Route::UploadBatch), 3); }},
      {"a connection dropped mid-answer", [](auto& f) { f.dropAfter(Route::UploadBatch, 5); },
       [](PushFaults& t) { EXPECT_EQ(t.requests(Route::UploadBatch), 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh bridge, the same local folder
    c.inject(srv->faults());
    auto st = push({local().string(), "--to", "r"});
    ASSERT_TRUE(st) << st.error().message() << "\n" << console.errText();
    EXPECT_EQ(inBox("r"), readTree(local()));
    auto done = srv->doneReports();
    ASSERT_EQ(done.size(), 1u);
    // Every byte and file once, however many attempts it took.
    EXPECT_EQ(done[0].files, 9);
    EXPECT_EQ(done[0].bytes, total);
    c.check(*this);
    console.clear();
  }
}

TEST_F(PushFaults, FinalAnswersEndAtOnceAndTheRerunSendsTheRest) {
  struct Case {
    const char* name;
    std::function<void(devbridge::Faults&)> inject;
    int64_t failed;
    std::string line;    // a failure line that must appear
    int64_t rerun = -1;  // files the rerun's plan finds missing; -1: `failed`
  } cases[] = {
      {"400 on the first batch", [](auto& f) { f.failNext(Route::UploadBatch, 1, 400); }, 5,
       "failed: s0.txt:"},
      {"507 on the first batch", [](auto& f) { f.failNext(Route::UploadBatch, 1, 507); }, 5,
       "(HTTP 507)"},
      {"404 on init", [](auto& f) { f.failNext(Route::UploadInit, 1, 404); }, 1,
       "failed: large.bin:"},
      {"403 on complete", [](auto& f) { f.failNext(Route::UploadComplete, 1, 403); }, 1,
       "failed: large.bin:"},
      {"a damaged part is refused by the bridge", [](auto& f) { f.wrongDigest(Route::UploadPart); },
       1, "failed: large.bin: 1 parts failed"},
      // The bridge did store these files, whole: the rerun's plan (by size)
      // finds them there.
      {"upper-case digests never verify", [](auto& f) { f.upperDigest(5); }, 5,
       "5 files did not verify", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.inject(srv->faults());
    auto st = push({local().string(), "--to", "r", "--workers", "1"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              fmt::format("transfer finished with {} failed files", c.failed));
    const std::string err = console.errText();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_NE(err.find(fmt::format("sent {} files", 9 - c.failed)), std::string::npos) << err;
    EXPECT_NE(
        err.find(fmt::format("{} failed. Run the same command again to send the rest.", c.failed)),
        std::string::npos)
        << err;
    // A final answer is not repeated: no back-off waits at all.
    if (std::string(c.name).find("upper") == std::string::npos) {
      EXPECT_TRUE(clock().sleeps().empty());
    }

    console.clear();
    const int64_t batches = requests(Route::UploadBatch), parts = requests(Route::UploadPart, 200);
    st = push({local().string(), "--to", "r"});
    ASSERT_TRUE(st) << st.error().message();
    const int64_t rerun = c.rerun < 0 ? c.failed : c.rerun;
    EXPECT_NE(console.errText().find(fmt::format("; {} to send", rerun)), std::string::npos)
        << console.errText();
    EXPECT_EQ(inBox("r"), readTree(local()));
    // The rerun sent only what was missing: at most one batch, and for a
    // damaged part only that part.
    EXPECT_LE(requests(Route::UploadBatch) - batches, 1);
    if (std::string(c.name).find("damaged") != std::string::npos) {
      EXPECT_EQ(requests(Route::UploadPart, 200) - parts, 1);
    }
    console.clear();
  }
}

}  // namespace
}  // namespace pushtest
