// pushBatch on its own against the local bridge: counters, files that
// vanish or cannot be archived, and interruption.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "hash/sha256.h"
#include "integration/push_fixture.h"

using qv::api::Route;

namespace pushtest {
namespace {

using namespace std::chrono_literals;

class PushBatch : public PushFixture {
 protected:
  void SetUp() override {
    PushFixture::SetUp();
    repp = std::make_unique<qv::Progress>(false, clock(), console);
  }
  qv::LocalFile fileOf(const std::string& rel, const std::string& bytes) {
    put(rel, bytes);
    return qv::localFileAt(rel, (local() / rel).string(), static_cast<int64_t>(bytes.size()));
  }
  qv::Status send(const std::vector<qv::LocalFile>& files, std::stop_token st = {}) {
    std::vector<const qv::LocalFile*> batch;
    for (const auto& f : files) batch.push_back(&f);
    return qv::pushBatch({st, *client(), rep(), pause(), qv::localFileSystem()}, batch,
                         qv::RemotePath("b"));
  }
  std::unique_ptr<qv::Progress> repp;
  qv::Progress& rep() { return *repp; }
};

TEST_F(PushBatch, AllVerifyAndCountOnce) {
  std::vector<qv::LocalFile> files = {fileOf("empty", ""), fileOf("x/one", "1"),
                                      fileOf("two", "22")};
  ASSERT_TRUE(send(files));
  EXPECT_EQ(rep().bytes(), 3);
  EXPECT_EQ(rep().done(), 3);
  EXPECT_EQ(rep().failed(), 0);
  EXPECT_EQ(requests(Route::UploadBatch), 1);
  // The empty file is stored as an empty file (digest of no bytes).
  auto empty = srv->filePath(kToken, Box::in, "b/empty");
  ASSERT_TRUE(fs::exists(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
  EXPECT_EQ(qvtest::readFile(srv->filePath(kToken, Box::in, "b/x/one")), "1");
}

TEST_F(PushBatch, AVanishedFileFailsTheBatchAfterFiveAttempts) {
  std::vector<qv::LocalFile> files = {fileOf("a", "aa"), fileOf("gone", "gg"), fileOf("c", "cc")};
  fs::remove(local() / "gone");
  auto st = send(files);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "1 files did not verify");
  EXPECT_EQ(requests(Route::UploadBatch), 5);
  // The open error once, the other files with the batch's error; the two
  // that verified were counted as sent once, not five times.
  EXPECT_EQ(rep().failed(), 3);
  EXPECT_EQ(rep().done(), 2);
  EXPECT_EQ(rep().bytes(), 4);
  const std::string err = console.errText();
  EXPECT_NE(err.find("failed: gone: open "), std::string::npos) << err;
  EXPECT_EQ(err.find("failed: gone:", err.find("failed: gone:") + 1), std::string::npos) << err;
  EXPECT_NE(err.find("failed: a: 1 files did not verify"), std::string::npos) << err;
  EXPECT_EQ(clock().sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s}));
}

TEST_F(PushBatch, AFileShorterThanItsStatusEndsTheStreamWithAnError) {
  // sysfs files claim 4096 bytes and hold a few: the archive cannot be
  // completed, and that error must fail the request rather than let a
  // damaged stream pass.
  const char* sys = "/sys/devices/system/cpu/online";
  if (!fs::exists(sys)) GTEST_SKIP() << "no " << sys;
  std::vector<qv::LocalFile> files = {fileOf("a", "aa")};
  qv::LocalFile odd = qv::localFileAt("online", sys, 4096);
  files.push_back(odd);
  auto st = send(files);
  ASSERT_FALSE(st);
  EXPECT_EQ(rep().failed(), 2);
  EXPECT_EQ(rep().done(), 0);
  EXPECT_FALSE(fs::exists(srv->filePath(kToken, Box::in, "b/online")));
}

TEST_F(PushBatch, AnInterruptEndsTheAttemptAndReportsTheFiles) {
  // The bridge holds its answer back; the interrupt must not wait for it.
  std::vector<qv::LocalFile> files = {fileOf("a", "aa"), fileOf("b", "bb")};
  srv->faults().slowFirstByte(Route::UploadBatch, 2s);
  std::stop_source stop;
  std::jthread interrupter([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto st = send(files, stop.get_token());
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isCancelled()) << st.error().message();
  EXPECT_LT(took, 1900ms);  // well before the bridge's answer
  EXPECT_EQ(rep().failed(), 2);
  EXPECT_EQ(rep().done(), 0);
  // Each file of the batch says why, in the program's own words.
  const std::string err = console.errText();
  for (const char* f : {"a", "b"})
    EXPECT_NE(err.find(std::string("  failed: ") + f + ": interrupted\n"), std::string::npos)
        << err;
}

}  // namespace
}  // namespace pushtest
