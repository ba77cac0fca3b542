// How a large file is read for its upload: one pass gives the file's digest
// and its parts' when the bridge keeps the share's part size, each part is
// hashed as it goes when it does not, a file changed after its digest is
// never taken for verified, and one file's hash pass does not hold back
// another file's parts.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "integration/push_fixture.h"
#include "support/fault_fs.h"
#include "transfer/part_runner.h"

using qv::api::Route;

namespace pushtest {
namespace {

class PushLargeReads : public PushFixture {
 protected:
  // A bridge on the data folder `data` (kept across bridges, so a bridge
  // started again finds the uploads begun on the last one), parts of
  // partSize bytes, large from 4000, calling onLine with each request line.
  void startOn(const std::string& data, int64_t partSize,
               std::function<void(const std::string&)> onLine = {}) {
    if (srv) srv->stop();
    auto acct = devbridge::demoAccount();
    acct.share.Limits = smallLimits();
    acct.share.Limits.PartSize = partSize;
    srv = qvtest::TestBridge(dir.path() / data).accounts({acct}).logLine(std::move(onLine)).start();
    ASSERT_TRUE(srv);
  }

  // Leaves an upload of big.bin begun under parts of partSize bytes, none
  // of them held: every part is refused, so the push fails.
  void beginUploadUnder(const std::string& data, int64_t partSize) {
    startOn(data, partSize);
    srv->faults().failNext(Route::UploadPart, -1, 400);
    ASSERT_FALSE(push({local().string(), "--to", "up"}));
    ASSERT_EQ(requests(Route::UploadPart, 200), 0);
    console.clear();
  }

  qv::Status pushThrough(qv::FileSystem& fs, std::vector<std::string> args) {
    qv::TransferEnv env{clock(), pause(), console, qv::fixedClient(client()), fs};
    return qv::runPush({}, args, env);
  }
};

TEST_F(PushLargeReads, EachByteIsReadOnceForTheDigestsUnlessTheyCannotServe) {
  struct Case {
    const char* name;
    size_t size;
    int64_t partSize;    // the share's
    int64_t begunUnder;  // the part size of an upload begun before (0: none)
    bool checksum;
    int reads;  // times the whole file is read, digests and sending together
  } cases[] = {
      {"parts of the share's size: hashed with the file, then sent", 9000, 1000, 0, false, 2},
      {"one part: its digest is the file's", 4500, 5000, 0, false, 2},
      {"an upload begun under another part size: parts hashed as they go", 9000, 1000, 1500, false,
       3},
      {"digest from the index: parts hashed as they go", 9000, 1000, 0, true, 3},
      {"digest from the index, one part: it serves for the part", 4500, 5000, 0, true, 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = "bridge" + std::to_string(++n);
    fs::remove_all(local());
    const std::string bytes = bytesOf(c.size, n);
    put("big.bin", bytes);
    if (c.begunUnder > 0) beginUploadUnder(data, c.begunUnder);
    startOn(data, c.partSize);

    qvtest::FaultFs counted;
    std::vector<std::string> args = {local().string(), "--to", "up"};
    if (c.checksum) args.push_back("--checksum");
    const qv::Status st = pushThrough(counted, args);
    ASSERT_TRUE(st) << st.error().message() << console.errText();
    EXPECT_NE(console.errText().find("every file verified"), std::string::npos);
    EXPECT_EQ(inBox(), (std::map<std::string, std::string>{{"up/big.bin", bytes}}));
    EXPECT_EQ(counted.bytesRead("/big.bin"), c.reads * static_cast<int64_t>(c.size));
    const int64_t sentUnder = c.begunUnder > 0 ? c.begunUnder : c.partSize;
    EXPECT_EQ(requests(Route::UploadPart, 200),
              qv::partCount(static_cast<int64_t>(c.size), sentUnder));
    console.clear();
  }
}

// The bridge checks each part against the digest it came with and the
// whole file against the digest of the upload's start. A file rewritten in
// place after its hash pass fails either way, and a rerun sends it as it
// is now.
TEST_F(PushLargeReads, AFileChangedAfterItsDigestIsNeverVerified) {
  struct Case {
    const char* name;
    int64_t begunUnder;
    const char* why;
  } cases[] = {
      // Each part's bytes differ from the digest it carries.
      {"parts sent with the digests of the hash pass", 0, "failed: big.bin: 9 parts failed"},
      // The parts match their digests; the assembled file does not match.
      {"parts hashed as they go", 1500,
       "failed: big.bin: up/big.bin: digest of the assembled file differs"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = "bridge" + std::to_string(++n);
    fs::remove_all(local());
    put("big.bin", bytesOf(9000, 1));
    put("small.txt", "stays as it is\n");
    if (c.begunUnder > 0) beginUploadUnder(data, c.begunUnder);
    const std::string now = bytesOf(9000, 2);
    startOn(data, 1000, [this, &now, armed = true](const std::string& line) mutable {
      if (armed && line.find("POST /api/upload/init ") != std::string::npos) {
        armed = false;
        qvtest::writeFile(local() / "big.bin", now);
      }
    });
    const qv::Status st = push({local().string(), "--to", "up"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), qv::ErrorKind::filesFailed) << st.error().message();
    const std::string err = console.errText();
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
    EXPECT_EQ(err.find("every file verified"), std::string::npos) << err;
    EXPECT_EQ(inBox(), (std::map<std::string, std::string>{{"up/small.txt", "stays as it is\n"}}));

    console.clear();
    ASSERT_TRUE(push({local().string(), "--to", "up"})) << console.errText();
    EXPECT_EQ(inBox().at("up/big.bin"), now);
    console.clear();
  }
}

// Blocks the first read of files whose path ends in `target` until let()
// is called, or until a minute has passed (then failing the test rather
// than hanging it).
class HeldReads : public qv::FileSystemWrapper {
 public:
  explicit HeldReads(std::string target)
      : FileSystemWrapper(qv::localFileSystem()), target_(std::move(target)) {}

  void let() {
    std::lock_guard lk(mu_);
    let_ = true;
    cv_.notify_all();
  }

  qv::Result<std::unique_ptr<qv::File>> open(const std::string& path, qv::OpenMode mode,
                                             int perm) override {
    auto f = base().open(path, mode, perm);
    if (!f || !path.ends_with(target_)) return f;
    return std::unique_ptr<qv::File>(std::make_unique<Held>(*this, std::move(*f)));
  }

 private:
  class Held final : public qv::FileWrapper {
   public:
    Held(HeldReads& by, std::unique_ptr<qv::File> f) : FileWrapper(std::move(f)), by_(by) {}
    qv::Result<size_t> readAt(char* buf, size_t n, int64_t off) override {
      by_.wait();
      return base().readAt(buf, n, off);
    }
    qv::Result<size_t> read(char* buf, size_t n) override {
      by_.wait();
      return base().read(buf, n);
    }

   private:
    HeldReads& by_;
  };

  void wait() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::minutes(1), [&] { return let_; })) {
      ADD_FAILURE() << "the held read was never let go";
      let_ = true;
    }
  }

  const std::string target_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool let_ = false;  // guarded by mu_
};

TEST_F(PushLargeReads, OneFilesHashPassDoesNotHoldBackAnothersParts) {
  put("a.bin", bytesOf(9000, 1));
  put("b.bin", bytesOf(9000, 2));
  // a.bin, the first job, cannot be read for its hash pass until an upload
  // has completed, which only b.bin's can: a push that sent nothing while a
  // hash pass ran would wait here.
  HeldReads held("/a.bin");
  startOn("bridge", 1000, [&held](const std::string& line) {
    if (line.find("/complete ") != std::string::npos) held.let();
  });
  const qv::Status st = pushThrough(held, {local().string(), "--to", "up", "--workers", "2"});
  ASSERT_TRUE(st) << st.error().message() << console.errText();
  EXPECT_EQ(inBox().size(), 2u);
  EXPECT_EQ(requests(Route::UploadComplete, 200), 2);
}

}  // namespace
}  // namespace pushtest
