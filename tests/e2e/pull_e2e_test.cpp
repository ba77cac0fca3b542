// The built binary pulling from a local bridge as a user runs it: a large
// file interrupted by Ctrl-C or killed outright, then the same command again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "devbridge/server.h"
#include "local/part_file.h"
#include "support/client_bin.h"
#include "support/run.h"
#include "support/tempdir.h"
#include "support/test_bridge.h"
#include "support/test_bytes.h"

using qv::api::Route;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Pulls one file of many parts with the client binary, stops it midway and runs the same command
// again. start() launches a slowed client, awaitParts() watches the done list on disk until enough
// parts are recorded, and the test then sends its signal and collects the exit code with
// waitExit(). The rerun goes through runProgram() without a rate limit and must produce the exact
// bytes and remove the side files. The bridge's log shows how much the rerun fetched.
constexpr const char* kToken = "qvb_pulle2e_0000000";
constexpr int64_t kPart = 64 * 1024;
constexpr int64_t kSize = 3 * 1024 * 1024 + 123;  // 49 parts
constexpr int64_t kParts = (kSize + kPart - 1) / kPart;

class PullE2e : public ::testing::Test {
 protected:
  // The large-file limit is two parts, 128 KiB, so the 3 MiB file is fetched in parts. The side
  // file names built here must match the client's own, or awaitParts() would wait for a file that
  // does not appear.
  void SetUp() override {
    devbridge::Account a;
    a.token = kToken;
    a.label = "e2e";
    a.share.ID = "pulle2e";
    a.share.Direction = "out";
    a.share.Limits.PartSize = kPart;
    a.share.Limits.LargeFile = 2 * kPart;
    srv = qvtest::TestBridge(tmp.path() / "bridge").accounts({a}).start();
    ASSERT_TRUE(srv);
    ASSERT_TRUE(srv->putFile(kToken, devbridge::Box::out, "big/data.bin", data, 1700000000));
    dest = (tmp.path() / "dest").string();
    part = dest + "/big/data.bin.quorvel-part";
    doneList = part + ".done";
  }

  std::map<std::string, std::string> env() const {
    return {{"QUORVEL_URL", srv->url()},
            {"QUORVEL_TOKEN", kToken},
            {"HOME", tmp.str()},
            {"XDG_CONFIG_HOME", tmp.str()}};
  }

  qvtest::RunOptions runOpts() const {
    qvtest::RunOptions o;
    o.env = env();
    return o;
  }

  // Starts `quorvel pull dest` held to a slow rate, its output in files.
  pid_t start() {
    // The child redirects its streams before it becomes the client, so the output lands in files
    // the parent can read later. At 300K a second the pull takes about 10 s, which leaves time to
    // stop it midway.
    pid_t pid = fork();
    if (pid == 0) {
      FILE* out = freopen((tmp.path() / "out.txt").c_str(), "w", stdout);
      FILE* err = freopen((tmp.path() / "err.txt").c_str(), "w", stderr);
      (void)out;
      (void)err;
      qvtest::execClient({"pull", dest, "--limit", "300K"}, env());
    }
    return pid;
  }

  // Waits until the done list names at least n parts (or 10 s pass).
  std::set<int64_t> awaitParts(size_t n) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      if (fs::exists(doneList, ec)) {
        // The client may still be adding parts, so the set is a snapshot. A timeout returns an
        // empty set, which callers catch with ASSERT_GE.
        auto s = qv::parseDoneList(qvtest::readFile(doneList));
        if (s.size() >= n) return s;
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  static int waitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by signal n becomes 128 + n, as in a shell: SIGKILL gives 137. SIGINT would give 130,
    // the same as a deliberate exit with 130, so the interrupt test also looks for the notice.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  qvtest::TempDir tmp;
  std::shared_ptr<devbridge::Server> srv;
  const std::string data = qvtest::bytesOf(kSize, 7);
  std::string dest, part, doneList;
};

TEST_F(PullE2e, InterruptKeepsTheSideFilesAndTheRerunFinishes) {
  pid_t pid = start();
  ASSERT_GE(awaitParts(2).size(), 2u);
  const auto t0 = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  EXPECT_EQ(waitExit(pid), 130);
  // Far less than the rest of the file would need at this rate, so the client must have stopped
  // early.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_NE(qvtest::readFile(tmp.path() / "err.txt")
                .find("\ninterrupted; run the same command again to resume\n"),
            std::string::npos);
  // The rerun needs both: the part file holds the bytes, the done list says which of them count.
  EXPECT_TRUE(fs::exists(part));
  EXPECT_TRUE(fs::exists(doneList));
  EXPECT_FALSE(fs::exists(dest + "/big/data.bin"));

  auto r = qvtest::runProgram(qvtest::clientPath(), {"pull", dest}, runOpts());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("fetched 1 files"), std::string::npos) << r.err;
  EXPECT_TRUE(qvtest::readFile(dest + "/big/data.bin") == data);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(doneList));
}

TEST_F(PullE2e, KilledMidFileResumesWithTheMissingPartsOnly) {
  pid_t pid = start();
  ASSERT_GE(awaitParts(3).size(), 3u);
  kill(pid, SIGKILL);
  EXPECT_EQ(waitExit(pid), 128 + SIGKILL);
  // Answers the killed process left behind end on the bridge's side first.
  std::this_thread::sleep_for(300ms);
  // Read again after the process is dead, because more parts may have finished since awaitParts()
  // returned.
  const std::set<int64_t> done = qv::parseDoneList(qvtest::readFile(doneList));
  ASSERT_GE(done.size(), 3u);
  // Leaves the rerun's requests alone in the log, so the sums below do not include the first run.
  srv->log().clear();

  auto r = qvtest::runProgram(qvtest::clientPath(), {"pull", dest}, runOpts());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(qvtest::readFile(dest + "/big/data.bin") == data);
  int64_t requests = 0, served = 0;
  for (const auto& e : srv->log().entries()) {
    if (e.route != Route::Download) continue;
    ++requests;
    served += e.bytesOut;
  }
  int64_t doneBytes = 0;
  // Part numbers start at 0 and the last part is short: part 48 has 3145851 - 48 * 65536 = 123
  // bytes.
  for (int64_t i : done) doneBytes += std::min(kPart, kSize - i * kPart);
  // With three full parts done, for example, the rerun makes 49 - 3 = 46 requests and is served
  // 3145851 - 196608 = 2949243 bytes.
  EXPECT_EQ(requests, kParts - static_cast<int64_t>(done.size()));
  EXPECT_EQ(served, kSize - doneBytes);
  EXPECT_FALSE(fs::exists(part));
}

}  // namespace
