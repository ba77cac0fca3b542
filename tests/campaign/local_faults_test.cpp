// Local faults: a destination that fills up, a read-only destination, files
// that vanish, shrink or change between the index and the send, and a folder
// the user may not read. Each ends with a clear message and the right exit
// code, leaves nothing half-written under a final name, and a rerun (once
// the cause is gone) finishes the job.
//
// The file-system cases mount small tmpfs folders, which needs root (CI runs
// as root); without it they are skipped with the reason.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "bridge/client.h"
#include "campaign/campaign.h"
#include "devbridge/server.h"
#include "support/capture_out.h"
#include "support/client_bin.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"
#include "support/test_bridge.h"
#include "support/test_bytes.h"
#include "transfer/pull.h"
#include "transfer/push.h"

namespace {

using namespace campaign;
using devbridge::Box;

constexpr const char* kToken = "qvb_campaign_local_001";
constexpr int64_t kPart = 64 * 1024;
constexpr int64_t kLarge = 4 * kPart;

class LocalFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    devbridge::Account a;
    a.token = kToken;
    a.label = "local faults";
    a.share.ID = "local";
    a.share.Limits = {.PartSize = kPart,
                      .LargeFile = kLarge,
                      .BatchBytes = 8 * kPart,
                      .BatchFiles = 8,
                      .Streams = 0};
    // A hook on the bridge's request log: a test changes local files at the
    // moment the bridge answers a given request.
    srv = qvtest::TestBridge(dir.path() / "bridge")
              .accounts({a})
              .logLine([this](const std::string& line) {
                std::lock_guard lock(hookMu);
                if (onRequest) onRequest(line);
              })
              .start();
    ASSERT_TRUE(srv);
  }
  void TearDown() override { srv->stop(); }

  qv::Status push(const std::vector<std::string>& args) {
    console.clear();
    qv::TransferEnv env{
        clock, pause, console,
        qv::fixedClient(std::make_shared<qv::Client>(qv::Config{srv->url(), kToken, ""})),
        qv::localFileSystem()};
    return qv::runPush({}, args, env);
  }
  qv::Status pull(const std::vector<std::string>& args) {
    console.clear();
    qv::TransferEnv env{clock, pause, console,
                        [this]() -> qv::Result<std::shared_ptr<qv::Client>> {
                          return std::make_shared<qv::Client>(qv::Config{srv->url(), kToken, ""});
                        },
                        qv::localFileSystem()};
    return qv::runPull({}, args, env);
  }

  // Puts files into the out box; returns their specs.
  std::vector<FileSpec> seedOut(Rng& rng, int small, int64_t smallSize, int large,
                                int64_t largeSize) {
    std::vector<FileSpec> set;
    for (int i = 0; i < small; ++i)
      set.push_back({fmt::format("s/{}/f{}", i % 4, i), smallSize, rng.next(),
                     1650000000 + rng.between(0, 1000)});
    for (int i = 0; i < large; ++i)
      set.push_back({fmt::format("l/big{}", i), largeSize, rng.next(), 1650000000});
    for (const auto& f : set) writeSpec(srv->filePath(kToken, Box::out, ""), f);
    return set;
  }

  // Every file under a final name in dest is the bridge's, byte for byte;
  // returns how many there are.
  int64_t expectNothingHalfWritten(const fs::path& dest, const std::string& from = "") {
    const fs::path box = srv->filePath(kToken, Box::out, from);
    int64_t n = 0;
    for (const auto& [rel, p] : filesUnder(dest)) {
      if (isSideFile(rel)) {
        EXPECT_FALSE(rel.ends_with(".quorvel-tmp")) << rel << " left behind";
        continue;
      }
      EXPECT_EQ(digestOf(p), digestOf(box / rel)) << rel << " is not the bridge's file";
      ++n;
    }
    return n;
  }

  qvtest::TempDir dir;
  std::shared_ptr<devbridge::Server> srv;
  void hook(std::function<void(const std::string&)> f) {
    std::lock_guard lock(hookMu);
    onRequest = std::move(f);
  }

  std::mutex hookMu;
  std::function<void(const std::string&)> onRequest;  // guarded by hookMu
  qvtest::FakeClock clock;
  qv::Pause pause{clock};
  qvtest::CaptureOut console;
};

TEST_F(LocalFaults, FullDestinationFailsTheFilesThatDoNotFitAndTheRerunFinishes) {
  const fs::path mnt = dir.path() / "full";
  Tmpfs fsys(mnt, "size=4m");
  if (!fsys.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fsys.why();
  Rng rng("local/full", 11);
  // More small files than fit (4.1 MiB) and a large file of 1.25 MiB.
  const auto set = seedOut(rng, 44, 96 * 1024, 1, 20 * kPart);
  const fs::path dest = mnt / "dest";

  const qv::Status st = pull({dest.string()});
  ASSERT_EQ(exitCodeOf(st), 2) << (st ? "" : st.error().message()) << console.errText();
  const auto failed = failedLines(console.errText());
  EXPECT_EQ(failedCount(st.error().message()), static_cast<int64_t>(failed.size()));
  bool saysFull = false;
  for (const auto& [path, why] : failed) {
    saysFull = saysFull || why.find("No space left on device") != std::string::npos;
    // A large file tells how many parts failed; every other failure names
    // the disk's complaint.
    EXPECT_TRUE(why.find("No space left on device") != std::string::npos ||
                (path.starts_with("l/") && why.ends_with("parts failed")))
        << path << ": " << why;
  }
  EXPECT_TRUE(saysFull) << console.errText();
  expectNothingHalfWritten(dest);
  // Every file not reported failed is in place (a batch that failed in the
  // end may still have placed some of its files in an earlier attempt).
  for (const auto& f : set) {
    if (!failed.count(f.rel)) {
      EXPECT_TRUE(fs::exists(dest / f.rel)) << f.rel;
    }
  }

  // Room again: the same command finishes, resuming what it kept.
  ASSERT_TRUE(fsys.remount(0, "size=64m"));
  const qv::Status again = pull({dest.string()});
  ASSERT_TRUE(again) << again.error().message() << console.errText();
  EXPECT_EQ(expectNothingHalfWritten(dest), static_cast<int64_t>(set.size()));
  for (const auto& [rel, p] : filesUnder(dest)) EXPECT_FALSE(isSideFile(rel)) << rel;
  int64_t verified = 0;
  for (const auto& f : set) verified += fs::exists(dest / f.rel) ? 1 : 0;
  figures("local/full-destination", {{"files", static_cast<int64_t>(set.size())},
                                     {"failed_first_run", static_cast<int64_t>(failed.size())},
                                     {"files_verified", verified},
                                     {"lost", static_cast<int64_t>(set.size()) - verified}});
}

TEST_F(LocalFaults, ReadOnlyDestinationChangesNothing) {
  const fs::path mnt = dir.path() / "ro";
  Tmpfs fsys(mnt, "size=4m");
  if (!fsys.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fsys.why();
  Rng rng("local/read-only", 12);
  const auto set = seedOut(rng, 6, 3000, 1, 5 * kPart);
  // An older, shorter copy of one file is already there.
  const std::string old = "an older version\n";
  qvtest::writeFile(mnt / "s/0/f0", old);
  setMtime(mnt / "s/0/f0", 1500000000);
  ASSERT_TRUE(fsys.remount(MS_RDONLY, "size=4m"));

  struct Case {
    const char* name;
    fs::path dest;
    int code;
    std::string message;  // in the error or in every failure line
  } cases[] = {
      {"into the read-only folder", mnt, 2, "Read-only file system"},
      {"into a folder to create there", mnt / "new", 1, "Read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const qv::Status st = pull({c.dest.string()});
    ASSERT_EQ(exitCodeOf(st), c.code) << console.errText();
    if (c.code == 1) {
      EXPECT_NE(st.error().message().find(c.message), std::string::npos) << st.error().message();
    } else {
      const auto failed = failedLines(console.errText());
      EXPECT_EQ(failed.size(), set.size());
      for (const auto& [path, why] : failed)
        EXPECT_NE(why.find(c.message), std::string::npos) << path << ": " << why;
    }
    EXPECT_EQ(qvtest::readFile(mnt / "s/0/f0"), old);
    EXPECT_EQ(mtimeOf(mnt / "s/0/f0"), 1500000000);
    EXPECT_EQ(filesUnder(mnt).size(), 1u);
  }
}

TEST_F(LocalFaults, FilesThatChangeBetweenIndexAndSend) {
  // Each case changes one file when the bridge answers a request of the
  // push (the plan: after the index; the init: after the file's digest).
  const std::string smallFile = "s/target.txt", largeFile = "l/target.bin";
  const int64_t largeSize = 6 * kPart + 100;
  struct Case {
    const char* name;
    const char* when;  // request line that triggers the change
    std::string path;
    std::function<void(const fs::path&)> change;
    int code;
    std::string why;   // in the file's failure line ("" : not failed)
    bool bridgeHolds;  // the bridge ends up with the file as it is now
  } cases[] = {
      {"small file removed", "POST /api/plan", smallFile, [](const fs::path& p) { fs::remove(p); },
       2, "No such file or directory", false},
      {"small file shrunk", "POST /api/plan", smallFile,
       [](const fs::path& p) { fs::resize_file(p, 700); }, 0, "", true},
      {"large file removed", "POST /api/plan", largeFile, [](const fs::path& p) { fs::remove(p); },
       2, "No such file or directory", false},
      // Found by the hash pass, before the upload starts.
      {"large file shrunk", "POST /api/plan", largeFile,
       [&](const fs::path& p) { fs::resize_file(p, largeSize - kPart - 50); }, 2,
       "the file is shorter than when it was listed", false},
      {"large file changed after its digest", "POST /api/upload/init", largeFile,
       [&](const fs::path& p) { qvtest::writeFile(p, qvtest::bytesOf(largeSize, 99)); }, 2, "",
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = "case" + std::to_string(++n);
    const fs::path local = dir.path() / prefix;
    for (int i = 0; i < 5; ++i)
      qvtest::writeFile(local / fmt::format("s/f{}", i), qvtest::bytesOf(1000 + i, i));
    qvtest::writeFile(local / smallFile, qvtest::bytesOf(20000, 7));
    qvtest::writeFile(local / largeFile, qvtest::bytesOf(largeSize, 8));
    std::atomic<bool> armed{true};
    hook([&](const std::string& line) {
      if (line.find(c.when) != std::string::npos && armed.exchange(false)) c.change(local / c.path);
    });
    const std::vector<std::string> args = {local.string(), "--to", prefix};
    const qv::Status st = push(args);
    hook(nullptr);
    const std::string err = console.errText();
    ASSERT_EQ(exitCodeOf(st), c.code) << (st ? "" : st.error().message()) << err;
    const auto failed = failedLines(err);
    if (c.code == 2) {
      ASSERT_TRUE(failed.count(c.path)) << err;
      EXPECT_NE(failed.at(c.path).find(c.why), std::string::npos) << failed.at(c.path);
      EXPECT_EQ(failedCount(st.error().message()), static_cast<int64_t>(failed.size()));
    }
    // Whatever the bridge holds is a whole local file as it is now; the
    // changed file is there only when it went whole.
    const fs::path box = srv->filePath(kToken, Box::in, prefix);
    for (const auto& [rel, p] : filesUnder(box))
      EXPECT_EQ(digestOf(p), digestOf(local / rel)) << rel;
    EXPECT_EQ(fs::exists(box / c.path), c.bridgeHolds);

    // The same command again sends what is there now.
    const qv::Status again = push(args);
    ASSERT_TRUE(again) << again.error().message() << console.errText();
    const auto mine = filesUnder(local);
    const auto theirs = filesUnder(box);
    EXPECT_EQ(theirs.size(), mine.size());
    for (const auto& [rel, p] : mine) EXPECT_EQ(digestOf(box / rel), digestOf(p)) << rel;
  }
}

TEST_F(LocalFaults, UnreadableSubfolderIsNamedAndTheRestIsSent) {
  // Permission bits bind only an unprivileged user: the binary runs as
  // nobody, reading a tree whose one folder it may not open.
  if (qvtest::clientIsWindows())
    GTEST_SKIP() << "Wine runs a prefix only for the user who owns it, so the Windows client "
                    "cannot run as nobody here";
  const fs::path local = dir.path() / "tree";
  qvtest::writeFile(local / "open/a.txt", "a\n");
  qvtest::writeFile(local / "open/b/c.txt", "c\n");
  qvtest::writeFile(local / "locked/x.txt", "x\n");
  qvtest::writeFile(local / "locked/y/z.txt", "z\n");
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(local / "locked", fs::perms::none);
  std::optional<uid_t> nobody;
  if (::geteuid() == 0) nobody = 65534;
  const pid_t pid = spawn({qvtest::clientPath(),
                           {"push", local.string(), "--to", "u"},
                           {{"QUORVEL_URL", srv->url()},
                            {"QUORVEL_TOKEN", kToken},
                            {"HOME", (dir.path() / "home").string()},
                            {"XDG_CONFIG_HOME", (dir.path() / "home").string()}},
                           dir.path() / "out.txt",
                           dir.path() / "err.txt",
                           nobody});
  const ChildExit x = *waitChild(pid);
  const std::string err = slurp(dir.path() / "err.txt");
  EXPECT_EQ(x.code, 0) << err;
  const std::string locked = (local / "locked").string();
  EXPECT_NE(err.find("cannot read " + locked + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
  const auto sent = filesUnder(srv->filePath(kToken, Box::in, "u"));
  std::vector<std::string> names;
  for (const auto& [rel, p] : sent) names.push_back(rel);
  EXPECT_EQ(names, (std::vector<std::string>{"open/a.txt", "open/b/c.txt"}));
}

}  // namespace
