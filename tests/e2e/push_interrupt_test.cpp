// The built binary pushing to a local bridge as a user runs it, interrupted
// with SIGINT and killed with SIGKILL in the middle of a large file.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "devbridge/server.h"
#include "support/client_bin.h"
#include "support/run.h"
#include "support/tempdir.h"
#include "support/test_bridge.h"
#include "support/test_bytes.h"

using qv::api::Route;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Pushes a folder with one large and one small file, and stops the client while the large file's
// parts are going up. spawn() starts the client, awaitParts() polls the bridge's log until enough
// parts have arrived, and wait() turns the way the process ended into one number. The interrupt
// test checks for a prompt, clean stop; the kill test repeats the command and compares the part
// numbers of both runs.
constexpr const char* kToken = "qvb_demo_0123456789abcdef";

class PushBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    auto acct = devbridge::demoAccount();
    // With 64 KiB parts and a 128 KiB limit, the 2 MiB file is sent in 32 parts, while the 6 bytes
    // of small.txt stay far below the limit.
    acct.share.Limits.PartSize = 64 * 1024;
    acct.share.Limits.LargeFile = 128 * 1024;
    srv = qvtest::TestBridge(dir.path() / "data").accounts({acct}).start();
    ASSERT_TRUE(srv);
    content = qvtest::bytesOf(2 * 1024 * 1024, 7);  // 32 parts
    qvtest::writeFile(dir.path() / "local" / "big.bin", content);
    qvtest::writeFile(dir.path() / "local" / "small.txt", "small\n");
  }

  // Both runs of the kill test build their command here with the same limit, so the second is the
  // same command as the first.
  std::vector<std::string> args(const std::string& limit) {
    return {"push", (dir.path() / "local").string(), "--to", "x", "--limit", limit};
  }
  std::map<std::string, std::string> env() {
    return {{"QUORVEL_URL", srv->url()},
            {"QUORVEL_TOKEN", kToken},
            {"HOME", dir.str()},
            {"XDG_CONFIG_HOME", (dir.path() / "config").string()}};
  }

  // Starts the binary with its output in files; returns its pid.
  pid_t spawn(const std::vector<std::string>& a) {
    pid_t pid = fork();
    if (pid == 0) {
      int out = ::open((dir.path() / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open((dir.path() / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // The descriptors are redirected before the client is executed and survive that step, so the
      // parent can read err.txt after the exit.
      dup2(out, 1);
      dup2(err, 2);
      qvtest::execClient(a, env());
    }
    return pid;
  }
  int wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal n is reported as 128 + n, so SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Waits (bounded) until the bridge has taken n parts.
  bool awaitParts(size_t n) {
    // At most 1500 rounds of 10 ms, about 15 s, so a client that sends nothing fails the test
    // instead of hanging it.
    for (int i = 0; i < 1500; ++i) {
      if (srv->log().partsUploaded().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  qvtest::TempDir dir;
  std::shared_ptr<devbridge::Server> srv;
  std::string content;
};

TEST_F(PushBinary, SigintEndsWith130AndTheInterruptedNotice) {
  pid_t pid = spawn(args("300k"));  // about 7 s for the whole file
  ASSERT_TRUE(awaitParts(2));
  const auto t0 = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  const int code = wait(pid);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(code, 130);
  EXPECT_LT(took, 3s);  // promptly, not after the file
  const std::string err = qvtest::readFile(dir.path() / "err.txt");
  EXPECT_NE(err.find("\ninterrupted; run the same command again to resume\n"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("every file verified"), std::string::npos) << err;
  EXPECT_EQ(err.find("failed: big.bin"), std::string::npos) << err;  // parts phase: not a failure
  // Parts were sent but the upload was not completed, so the bridge has not been told to take a
  // partial file as whole.
  EXPECT_EQ(srv->log().count(Route::UploadComplete), 0);
}

TEST_F(PushBinary, KillDashNineThenTheSameCommandSendsOnlyTheMissingParts) {
  // At 1M a second the file needs about 2 s, which leaves room to kill the client after four
  // parts.
  pid_t pid = spawn(args("1M"));
  ASSERT_TRUE(awaitParts(4));
  kill(pid, SIGKILL);
  EXPECT_EQ(wait(pid), 128 + SIGKILL);
  std::this_thread::sleep_for(100ms);  // let the bridge finish with the cut requests
  // Taken after the process has ended and the bridge has settled; an earlier snapshot could miss a
  // part that was still arriving and make the rerun look wrong.
  auto before = srv->log().partsUploaded();
  std::set<int64_t> held(before.begin(), before.end());
  // If all 32 parts had arrived already, the rerun would have nothing to send and would prove
  // nothing.
  ASSERT_LT(held.size(), 32u);
  srv->log().clear();

  qvtest::RunOptions o;
  o.env = env();
  auto r = qvtest::runProgram(qvtest::clientPath(), args("1M"), o);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("every file verified"), std::string::npos) << r.err;
  auto again = srv->log().partsUploaded();
  std::set<int64_t> sent(again.begin(), again.end());
  // The list keeps repeats and the set does not, so equal sizes mean no part went up twice within
  // the rerun.
  EXPECT_EQ(sent.size(), again.size());  // none twice
  for (int64_t n : sent) EXPECT_EQ(held.count(n), 0u) << "part " << n << " sent again";
  // Together with the check above for overlap, this shows that the two runs cover the file
  // exactly: 5 parts held, say, means 27 sent.
  EXPECT_EQ(held.size() + sent.size(), 32u);
  // Read from the bridge's own storage. With --to x the files sit directly under "x", without the
  // name of the local folder.
  EXPECT_EQ(qvtest::readFile(srv->filePath(kToken, devbridge::Box::in, "x/big.bin")), content);
  EXPECT_EQ(qvtest::readFile(srv->filePath(kToken, devbridge::Box::in, "x/small.txt")), "small\n");
}

}  // namespace
