// What the local side can do to a push between the index and the send: a
// file swapped for a link, a named pipe given as the file, a name that
// cannot travel as JSON text. None of them may send other bytes than the
// file's, block the process, or pass for a file the bridge already has.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include <fmt/format.h>

#include "integration/push_fixture.h"

using qv::api::Route;

namespace pushtest {
namespace {

// Swaps the file whose path ends in `target` for a symbolic link to `secret`
// just before the at-th open of it, or the at-th read of a file opened by
// that path, as a local attacker racing the push would.
class SwapFile : public qv::FileSystemWrapper {
 public:
  enum class At { open, read };

  SwapFile(std::string target, fs::path secret, At when, int at)
      : FileSystemWrapper(qv::localFileSystem()),
        target_(std::move(target)),
        secret_(std::move(secret)),
        when_(when),
        at_(at) {}

  qv::Result<std::unique_ptr<qv::File>> open(const std::string& path, qv::OpenMode mode,
                                             int perm) override {
    const bool mine = path.ends_with(target_) && mode != qv::OpenMode::truncate;
    if (mine && when_ == At::open) reaching(path);
    auto f = base().open(path, mode, perm);
    if (!f || !mine || when_ != At::read) return f;
    return std::unique_ptr<qv::File>(std::make_unique<Reads>(*this, std::move(*f)));
  }

 private:
  class Reads final : public qv::FileWrapper {
   public:
    Reads(SwapFile& by, std::unique_ptr<qv::File> f) : FileWrapper(std::move(f)), by_(by) {}
    qv::Result<size_t> read(char* buf, size_t n) override {
      by_.reaching(path());
      return base().read(buf, n);
    }
    qv::Result<size_t> readAt(char* buf, size_t n, int64_t off) override {
      by_.reaching(path());
      return base().readAt(buf, n, off);
    }

   private:
    SwapFile& by_;
  };

  // One more open or read of the file: the at-th swaps it.
  void reaching(const std::string& path) {
    std::lock_guard lk(mu_);
    if (++count_ != at_) return;
    fs::remove(path);
    fs::create_symlink(secret_, path);
  }

  const std::string target_;
  const fs::path secret_;
  const At when_;
  const int at_;
  std::mutex mu_;  // guards count_: part workers read at once
  int count_ = 0;
};

TEST_F(PushFixture, AFileSwappedForALinkFailsAndItsTargetIsNeverSent) {
  const std::string secret = "the secret that must stay here\n";
  qvtest::writeFile(dir.path() / "secret.txt", secret);
  using At = SwapFile::At;
  struct Case {
    const char* name;
    size_t size;
    At when;
    int at;
    bool sent;  // the file as it was opened goes, whole
  } cases[] = {
      {"small.txt", 100, At::open, 1, false},   // archived into a batch
      {"large.bin", 9000, At::open, 1, false},  // opened for the upload
      // Swapped after the hash pass, as its parts are read: they come from
      // the file opened for the upload, not from the name.
      {"parts.bin", 9000, At::read, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(local());
    const std::string bytes = bytesOf(c.size, 7);
    put(c.name, bytes);
    put("other.txt", "an honest file\n");
    startServer(smallLimits());
    SwapFile swap(std::string("/") + c.name, dir.path() / "secret.txt", c.when, c.at);
    qv::TransferEnv env{clock(), pause(), console, qv::fixedClient(client()), swap};
    const qv::Status st = qv::runPush({}, {local().string(), "--to", "up"}, env);
    ASSERT_TRUE(fs::is_symlink(local() / c.name));
    const auto box = inBox();
    EXPECT_EQ(box.at("up/other.txt"), "an honest file\n");
    for (const auto& [path, bytes] : box) EXPECT_EQ(bytes.find("secret"), std::string::npos);
    if (c.sent) {
      ASSERT_TRUE(st) << st.error().message() << console.errText();
      EXPECT_EQ(box.at(std::string("up/") + c.name), bytes);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().kind(), qv::ErrorKind::filesFailed) << st.error().message();
      EXPECT_EQ(box.count(std::string("up/") + c.name), 0u);
      EXPECT_NE(console.errText().find("failed: "), std::string::npos) << console.errText();
    }
    console.clear();
  }
}

TEST_F(PushFixture, ASingleFileArgumentMustBeARegularFileAndALinkToOneIsFollowed) {
  const fs::path pipe = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Opening a pipe with no writer would block for ever: the refusal comes
  // first, before any plan or upload.
  auto st = push({pipe.string()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), pipe.string() + ": not a regular file");
  EXPECT_EQ(requests(Route::Plan), 0);
  EXPECT_EQ(requests(Route::UploadBatch), 0);

  // A link the user names is the user's choice: its file goes, under the
  // link's name.
  put("real.txt", "through the link\n");
  const fs::path link = dir.path() / "named.txt";
  fs::create_symlink(local() / "real.txt", link);
  ASSERT_TRUE(push({link.string()}));
  EXPECT_EQ(inBox().at("named.txt"), "through the link\n");
}

TEST_F(PushFixture, NamesThatAreNotUtf8FailOneLineEachAndTheRestIsSent) {
  const std::string latin1 = "caf\xe9.txt";
  put(latin1, "latin-1 name\n");
  put("ok.txt", "fine\n");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto st = push({local().string(), "--to", "up"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), qv::ErrorKind::filesFailed);
    const std::string err = console.errText();
    // The name is shown escaped: its raw bytes would garble the terminal.
    EXPECT_NE(err.find((local() / "caf\\xe9.txt").string() + ": the name is not valid UTF-8"),
              std::string::npos)
        << err;
    // Never counted as already on the bridge.
    EXPECT_NE(err.find(fmt::format("2 files indexed; {} already on the bridge", run)),
              std::string::npos)
        << err;
    EXPECT_EQ(inBox(), (std::map<std::string, std::string>{{"up/ok.txt", "fine\n"}}));
    console.clear();
  }
}

}  // namespace
}  // namespace pushtest
