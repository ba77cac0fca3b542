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
// that path, as a local attacker racing the push would. Opens by path and
// beneath folders opened through it alike.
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
    return opening(path, mode, [&] { return base().open(path, mode, perm); });
  }
  qv::Result<std::unique_ptr<qv::Folder>> openFolder(const std::string& dir,
                                                     bool followLink) override {
    auto d = base().openFolder(dir, followLink);
    if (!d) return d;
    return std::unique_ptr<qv::Folder>(std::make_unique<Folders>(*this, std::move(*d)));
  }

 private:
  template <class Open>
  qv::Result<std::unique_ptr<qv::File>> opening(const std::string& path, qv::OpenMode mode,
                                                Open open) {
    const bool mine = path.ends_with(target_) && mode != qv::OpenMode::truncate;
    if (mine && when_ == At::open) reaching(path);
    auto f = open();
    if (!f || !mine || when_ != At::read) return f;
    return std::unique_ptr<qv::File>(std::make_unique<Reads>(*this, std::move(*f)));
  }

  class Folders final : public qv::FolderWrapper {
   public:
    Folders(SwapFile& by, std::unique_ptr<qv::Folder> f) : FolderWrapper(std::move(f)), by_(by) {}
    qv::Result<std::unique_ptr<qv::Folder>> openFolder(const std::string& rel,
                                                       bool create) override {
      auto d = base().openFolder(rel, create);
      if (!d) return d;
      return std::unique_ptr<qv::Folder>(std::make_unique<Folders>(by_, std::move(*d)));
    }
    qv::Result<std::unique_ptr<qv::File>> open(const std::string& name, qv::OpenMode mode,
                                               int perm) override {
      return by_.opening(path() + "/" + name, mode, [&] { return base().open(name, mode, perm); });
    }

   private:
    SwapFile& by_;
  };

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

// A local user who can write the pushed tree swaps the folder "sub" for a
// link to the victim's key folder while the plan request is under way:
// after the index listed sub/id_ed25519, before any file is read. The file
// fails with a line that names the link, the rest goes, and no byte of the
// key reaches the bridge, not even as a part of an unfinished upload.
TEST_F(PushFixture, AFolderSwappedForALinkAfterTheIndexIsNotFollowed) {
  const std::string marker = "-----BEGIN OPENSSH PRIVATE KEY-----";
  struct Case {
    const char* name;
    size_t size;  // below 4000 a batch file, else a large one
    bool checksum;
  } cases[] = {
      {"batch", 300, false},
      {"batch, --checksum", 300, true},
      {"large", 9000, false},
      {"large, --checksum", 9000, true},
  };
  const fs::path victim = dir.path() / "home of the victim – ключи";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(local());
    fs::remove_all(victim);
    const std::string key = marker + bytesOf(c.size - marker.size(), 3);
    qvtest::writeFile(victim / "id_ed25519", key);
    put("other €.txt", "an honest file\n");
    put("sub/id_ed25519", bytesOf(c.size, 9));

    std::mutex mu;
    bool swapped = false;  // guarded by mu
    const fs::path data = dir.path() / ("swap" + std::to_string(++servers));
    auto bridge = qvtest::TestBridge(data)
                      .logLine([&](const std::string& line) {
                        if (line.find(" POST /api/plan ") == std::string::npos) return;
                        std::lock_guard lk(mu);
                        if (swapped) return;
                        swapped = true;
                        fs::rename(local() / "sub", local() / "sub.moved");
                        fs::create_symlink(victim, local() / "sub");
                      })
                      .start();
    ASSERT_TRUE(bridge);
    auto cl = std::make_shared<qv::Client>(qv::Config{bridge->url(), kToken, ""});
    qv::TransferEnv env{clock(), pause(), console, qv::fixedClient(cl), qv::localFileSystem()};
    std::vector<std::string> args = {local().string(), "--to", "up"};
    if (c.checksum) args.push_back("--checksum");
    const qv::Status st = qv::runPush({}, args, env);
    ASSERT_TRUE(swapped);

    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), qv::ErrorKind::filesFailed) << st.error().message();
    const std::string errText = console.errText();
    EXPECT_NE(errText.find((local() / "sub").string() +
                           " is a symbolic link; a push does not follow links in its folder"),
              std::string::npos)
        << errText;
    const auto box = readTree(bridge->filePath(kToken, Box::in, ""));
    EXPECT_EQ(box.at("up/other €.txt"), "an honest file\n");
    EXPECT_EQ(box.count("up/sub/id_ed25519"), 0u);
    // Nothing of the key anywhere in the bridge's data: stored files, parts
    // held for an upload, bookkeeping.
    for (const auto& [path, bytes] : readTree(data))
      EXPECT_EQ(bytes.find(marker), std::string::npos) << path;
    bridge->stop();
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
