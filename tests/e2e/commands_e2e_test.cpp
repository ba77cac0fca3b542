// status, login, logout, ls and update as a user runs them, against the local
// bridge started in this process.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "build_info.h"
#include "commands/update_signature.h"
#include "devbridge/server.h"
#include "e2e/signed_builds.h"
#include "hash/sha256.h"
#include "support/client_bin.h"
#include "support/run.h"
#include "support/scripted_server.h"
#include "support/tempdir.h"
#include "support/test_bridge.h"
#include "support/tls_ca.h"

using qv::api::Route;

namespace {

namespace fs = std::filesystem;
using qvtest::readFile;
using qvtest::runProgram;
using qvtest::writeFile;

// Runs the client binary as a child process against a bridge living in the test process, then
// checks exit codes, both output streams and the files left on disk. The CommandsE2E tests go
// through q(), which also searches the output for the secrets, and they vary a copy of env_ to
// change what the client sees. The UpdateE2E tests need serve() before update(), because serve()
// starts the https bridge and fills the environment that update() passes on. Faults set on the
// bridge's object reach a client already running, since both sides share that one server.
constexpr const char* kToken = "qvb_e2e_token_a1b2c3";
constexpr const char* kLockedToken = "qvb_e2e_locked_d4e5f6";
constexpr const char* kPasscode = "open-sesame";

// The second account starts as a copy of the first, so both show the same bridge name and partner.
// It differs by token, label, passcode, share ID and direction, and the login test uses it where a
// passcode must be asked for.
std::vector<devbridge::Account> accounts() {
  devbridge::Account a;
  a.token = kToken;
  a.label = "e2e laptop";
  a.share.ID = "e2e";
  a.share.Name = "E2E bridge";
  a.share.Partner = "Partner Co";
  devbridge::Account l = a;
  l.token = kLockedToken;
  l.label = "locked laptop";
  l.passcode = kPasscode;
  l.share.ID = "locked";
  l.share.Direction = "in";
  return {a, l};
}

class CommandsE2E : public ::testing::Test {
 protected:
  // The client's settings go under the temp folder through XDG_CONFIG_HOME, which keeps a
  // developer's own login out of the tests and lets configFile() find what was written.
  void SetUp() override {
    srv_ = qvtest::TestBridge(dir_.path() / "bridge").accounts(accounts()).start();
    ASSERT_TRUE(srv_);
    env_.env = {{"XDG_CONFIG_HOME", (dir_.path() / "cfg").string()},
                {"QUORVEL_URL", srv_->url()},
                {"QUORVEL_TOKEN", kToken}};
    // A passcode exported in the shell that runs the tests would otherwise be inherited and change
    // what login asks.
    env_.unsetEnv = {"QUORVEL_PASSCODE"};
  }
  // The path the test can open itself; shownConfigFile() gives the same file in the form the
  // client prints, and the two must not be swapped.
  std::string configFile() const {
    return qvtest::clientConfigFile((dir_.path() / "cfg").string()).path;
  }
  std::string shownConfigFile() const {
    return qvtest::clientConfigFile((dir_.path() / "cfg").string()).shown;
  }
  // Run the client through here rather than with runProgram directly, or the search for leaked
  // secrets is skipped. The checks are EXPECTs, so the caller still gets the result and can go on.
  qvtest::RunResult q(std::vector<std::string> args, qvtest::RunOptions o) {
    auto r = runProgram(qvtest::clientPath(), args, o);
    // Whatever happened, no secret is ever shown.
    for (const char* secret : {kToken, kLockedToken, kPasscode}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << "secret on stdout";
      EXPECT_EQ(r.err.find(secret), std::string::npos) << "secret on stderr";
    }
    return r;
  }
  // Members are destroyed in reverse order, so the handle on the server goes before the folder
  // that holds the bridge's data.
  qvtest::TempDir dir_;
  std::shared_ptr<devbridge::Server> srv_;
  qvtest::RunOptions env_;
};

TEST_F(CommandsE2E, Status) {
  // Surplus words after status are accepted and must not change the result.
  auto r = q({"status", "extra", "words"}, env_);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("  E2E bridge\n  for Partner Co (token: e2e laptop)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  bridge         " + srv_->url() + " (e2e)\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n  transfer       parts of "), std::string::npos);
  EXPECT_EQ(r.err, "");

  auto none = env_;
  none.env.erase("QUORVEL_TOKEN");
  // Erasing the entry from env just stops the test from setting it; listing the name here also
  // removes one inherited from the shell.
  none.unsetEnv.push_back("QUORVEL_TOKEN");
  r = q({"status"}, none);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: no token: run `quorvel login <token>` or set QUORVEL_TOKEN\n");
  EXPECT_EQ(r.out, "");

  auto wrong = env_;
  wrong.env["QUORVEL_TOKEN"] = "qvb_wrong";
  r = q({"status"}, wrong);
  EXPECT_EQ(r.exitCode, 1);
  // Only the frame of the message is fixed: the "error: " prefix and the HTTP status at the end.
  // The wording between them is left open.
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" (HTTP 401)\n")) << r.err;
}

TEST_F(CommandsE2E, LoginSavesOnlyWhatTheBridgeAccepted) {
  auto noEnv = env_;
  noEnv.env.erase("QUORVEL_TOKEN");
  noEnv.env.erase("QUORVEL_URL");
  // This assignment replaces the list made in SetUp, so QUORVEL_PASSCODE has to be named again.
  noEnv.unsetEnv = {"QUORVEL_TOKEN", "QUORVEL_URL", "QUORVEL_PASSCODE"};

  // A login link with a trailing "/" before "#" and a second "#".
  auto r = q({"login", srv_->url() + "/#" + kToken + "#ignored"}, noEnv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The whole file is compared: the URL has lost its trailing "/", the token stops at the second
  // "#", no passcode field appears for an account without one, and no newline follows the closing
  // brace.
  EXPECT_EQ(readFile(configFile()),
            "{\n  \"url\": \"" + srv_->url() + "\",\n  \"token\": \"" + kToken + "\"\n}");
  if (!qvtest::clientIsWindows()) {  // there an owner-only ACL, checked by the Windows tests
    struct stat st {};
    ASSERT_EQ(stat(configFile().c_str(), &st), 0);
    // The mask drops the file type bits and keeps the nine permission bits; 0600 means the owner
    // alone can read the token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_NE(r.out.find("(token: e2e laptop)"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\ntoken saved in " + shownConfigFile() +
                              ". Next: quorvel push <folder>  or  quorvel pull <folder>\n"))
      << r.out;
  // The saved login works for the next command.
  EXPECT_EQ(q({"status"}, noEnv).exitCode, 0);

  // The prompt reads the token from standard input; the passcode is asked
  // once. A wrong one saves nothing.
  std::string before = readFile(configFile());
  // The first input line answers the token prompt and the second the passcode prompt. The wrong
  // code must leave the login saved above byte for byte as it was.
  auto bad = noEnv;
  bad.stdinText = std::string(kLockedToken) + "\nwrong-code\n";
  r = q({"login", "--url=" + srv_->url() + "/"}, bad);
  EXPECT_EQ(r.exitCode, 1);
  // Both prompts go to stderr and stand on one line, because piped input echoes no newline. The
  // joined text is exactly 35 characters; change the length together with the wording.
  EXPECT_EQ(r.err.substr(0, 35), "token: this bridge has a passcode: ");
  EXPECT_TRUE(r.err.ends_with("(HTTP 401)\n")) << r.err;
  EXPECT_EQ(readFile(configFile()), before);

  auto good = noEnv;
  // The token is taken from the middle of its line: leading blanks and the words after it are
  // dropped. With --url given, the word on the command line is not used as a token either.
  good.stdinText = std::string("  ") + kLockedToken + " trailing words\n" + kPasscode + "\n";
  r = q({"login", "ignored-word", "--url=" + srv_->url() + "/"}, good);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(configFile()), "{\n  \"url\": \"" + srv_->url() + "\",\n  \"token\": \"" +
                                        kLockedToken + "\",\n  \"passcode\": \"" + kPasscode +
                                        "\"\n}");

  // The second round finds no file to delete and must still succeed with the same message, so
  // logout can be repeated.
  for (int i = 0; i < 2; ++i) {
    r = q({"logout"}, noEnv);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "token forgotten\n");
    EXPECT_FALSE(fs::exists(configFile()));
  }
}

TEST_F(CommandsE2E, Listing) {
  ASSERT_TRUE(
      srv_->putFile(kToken, devbridge::Box::out, "my data/2024/a.csv", std::string(1500, 'a')));
  // The sizes sit on either side of the unit change: 999 bytes print as "999 B", while 1500 bytes
  // print as "1.5 kB", counted in thousands. The size column is 12 characters wide and two spaces
  // follow it.
  ASSERT_TRUE(srv_->putFile(kToken, devbridge::Box::out, "my data/b.bin", std::string(999, 'b')));
  ASSERT_TRUE(srv_->putFile(kToken, devbridge::Box::in, "sent/x.txt", "x"));
  auto r = q({"ls", "my data"}, env_);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A subfolder is listed by name with a trailing "/" and a blank size column; its files appear
  // once the subfolder itself is listed.
  EXPECT_NE(r.out.find("              my data/2024/\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("       999 B  my data/b.bin\n"), std::string::npos) << r.out;
  auto deep = q({"ls", "my data/2024"}, env_);
  EXPECT_EQ(deep.out, "      1.5 kB  my data/2024/a.csv\n");
  // --sent switches from the "out" box to the "in" box, the one a push fills. The flag takes no
  // value, so it may stand before or after the path.
  EXPECT_EQ(q({"ls", "--sent", "sent"}, env_).out, "         1 B  sent/x.txt\n");
  EXPECT_EQ(q({"ls", "sent", "--sent"}, env_).out, "         1 B  sent/x.txt\n");
  // A path that matches nothing counts as an error, not as an empty listing.
  EXPECT_EQ(q({"ls", "--sent", "nothing-here"}, env_).exitCode, 1);
}

// update runs on a copy of the binary in a temp folder, against the bridge
// over https with a throwaway CA. The client that installs is the one built
// to trust the tests' release key (quorvel_testkey), with builds signed by
// that key; a client of another system under test has such a twin when
// QUORVEL_E2E_KEYED_CLIENT names it, else the tests that install skip.
class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_ = qvtest::makeTestCa(dir_.path() / "tls–証明書€");  // no space: a shell line
    ASSERT_FALSE(tls_.caCert.empty()) << "openssl could not make the test CA";
    builds_ = dir_.path() / "builds";
    fs::create_directories(builds_);
    exe_ = dir_.path() / "bin – Программы 名前 €" / qvtest::clientFileName();
    fs::create_directories(exe_.parent_path());
  }
  // Puts the client to run in place: the one under test, or the twin that
  // trusts the tests' key (false, with the test skipped, when there is
  // none).
  bool install(bool keyed) {
    std::string from = qvtest::clientPath();
    if (keyed) {
      if (from == QUORVEL_BIN) {
        from = QUORVEL_TESTKEY_BIN;
      } else if (const char* twin = std::getenv("QUORVEL_E2E_KEYED_CLIENT"); twin && *twin) {
        from = twin;
      } else {
        return false;
      }
    }
    fs::remove_all(exe_.parent_path());
    fs::create_directories(exe_.parent_path());
    fs::copy_file(from, exe_);
    original_ = readFile(exe_);
    return true;
  }
  void serve(const std::string& version) {
    srv_ = qvtest::TestBridge(dir_.path() / "bridge").tls(tls_).builds(builds_, version).start();
    ASSERT_TRUE(srv_);
    env_.env = {{"XDG_CONFIG_HOME", (dir_.path() / "cfg").string()},
                {"QUORVEL_URL", srv_->url()},
                {"SSL_CERT_FILE", tls_.caCert}};
  }
  qvtest::RunResult update() { return runProgram(exe_.string(), {"update"}, env_); }
  void expectUntouched() {
    EXPECT_EQ(readFile(exe_), original_);
    EXPECT_FALSE(fs::exists(exe_.string() + ".new"));
    EXPECT_FALSE(fs::exists(exe_.string() + ".old"));
  }
  qvtest::TempDir dir_;
  qvtest::TlsFiles tls_;
  fs::path builds_, exe_;
  const std::string asset_ = qvtest::clientAsset();
  std::string original_;
  std::shared_ptr<devbridge::Server> srv_;
  qvtest::RunOptions env_;
};

constexpr const char* kNoKeyedTwin = "no client of this system trusts the tests' release key";

TEST_F(UpdateE2E, WithoutAReleaseKeyNothingIsAskedOrInstalled) {
  // The client under test as it is built by default: it trusts no key. A
  // build of another system (Windows, arm64) is tested as its scripts build
  // it for tests, without a key too.
  if (qvtest::clientPath() == QUORVEL_BIN && !qv::builtinReleaseKey().empty())
    GTEST_SKIP() << "this build was configured with a release key";
  ASSERT_TRUE(install(false));
  ASSERT_TRUE(qvtest::putSignedBuild(builds_, asset_, qvtest::otherExecutable()));
  serve("2000.01.01-0000000");
  auto r = update();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: this build trusts no release key, so it cannot tell a genuine update from a "
            "program that the bridge serves in its place: refusing to update. Ask your "
            "organisation for a signed release of quorvel and install that instead\n");
  EXPECT_TRUE(srv_->log().entries().empty()) << "the bridge was asked";
  expectUntouched();
}

TEST_F(UpdateE2E, AlreadyUpToDate) {
  if (!install(true)) GTEST_SKIP() << kNoKeyedTwin;
  serve(qv::kVersion);
  auto r = update();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "fetching the newest version from " + srv_->url() +
                       "\nalready up to date: " + qv::kVersion + "\n");
  EXPECT_EQ(srv_->log().count(Route::Builds), 0);
  expectUntouched();
}

TEST_F(UpdateE2E, InstallsAnOlderSignedVersion) {
  if (!install(true)) GTEST_SKIP() << kNoKeyedTwin;
  // The "new build" is another executable of this machine.
  std::string fresh = qvtest::otherExecutable();
  ASSERT_TRUE(qvtest::putSignedBuild(builds_, asset_, fresh));
  writeFile(exe_.string() + ".old", "an older leftover");
  serve("2000.01.01-0000000");
  auto r = update();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("updated to 2000.01.01-0000000\n")) << r.out;
  EXPECT_EQ(readFile(exe_), fresh);
  EXPECT_EQ(readFile(exe_.string() + ".old"), original_);
  EXPECT_FALSE(fs::exists(exe_.string() + ".new"));
  if (!qvtest::clientIsWindows()) {  // Windows keeps no mode bits
    struct stat st {};
    ASSERT_EQ(stat(exe_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0111u);
  }
}

TEST_F(UpdateE2E, RefusesWhatIsNotASoundBuild) {
  if (!install(true)) GTEST_SKIP() << kNoKeyedTwin;
  std::string fresh = qvtest::otherExecutable();
  const std::string a = asset_;
  struct Case {
    const char* name;
    std::string build;
    std::string digest;  // empty: none published
    std::string fault;   // "drop": cut after 1000 bytes; "huge": a build of 256 MiB + 1 byte
    std::string wantErr;
  } cases[] = {
      {"missing", "", "", "", "error: no build for " + a + "\n"},
      {"not an executable", "#!/bin/sh\nrm -rf /\n", "", "",
       std::string("error: the downloaded build is not an executable for this system: expected ") +
           (qvtest::clientIsWindows() ? "a PE executable for x86-64"
            : qvtest::clientAsset() == "quorvel-linux-arm64"
                ? "a 64-bit ELF executable for AArch64"
                : "a 64-bit ELF executable for x86-64") +
           ", found a script\n"},
      {"digest mismatch", fresh, std::string(64, 'a'), "",
       "error: the download of " + a + " does not match its published digest\n"},
      {"cut short", fresh, "", "drop", ""},
      {"larger than any build", "", "", "huge",
       "error: the build " + a + " is larger than 268.4 MB: not a build of this program\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(builds_);
    fs::create_directories(builds_);
    if (!c.build.empty()) writeFile(builds_ / a, c.build);
    if (!c.digest.empty()) writeFile(builds_ / (a + ".sha256"), c.digest + "\n");
    if (c.fault == "huge") {  // sparse: no disk, and the bridge announces its length
      writeFile(builds_ / a, "");
      fs::resize_file(builds_ / a, (uintmax_t{256} << 20) + 1);
    }
    serve("2000.01.01-0000000");
    if (c.fault == "drop") srv_->faults().dropAfter(Route::Builds, 1000, 1);
    auto r = update();
    EXPECT_EQ(r.exitCode, 1);
    if (!c.wantErr.empty())
      EXPECT_EQ(r.err, c.wantErr);
    else
      EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    expectUntouched();
    srv_->stop();
  }
}

TEST_F(UpdateE2E, PlainHttpFailsBeforeAnyRequest) {
  if (!install(true)) GTEST_SKIP() << kNoKeyedTwin;
  devbridge::Server plain(qvtest::TestBridge(dir_.path() / "bridge").builds(builds_).options());
  ASSERT_TRUE(plain.start());
  env_.env = {{"XDG_CONFIG_HOME", (dir_.path() / "cfg").string()}, {"QUORVEL_URL", plain.url()}};
  auto r = update();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "fetching the newest version from " + plain.url() + "\n");
  EXPECT_NE(r.err.find("must be https"), std::string::npos) << r.err;
  EXPECT_TRUE(plain.log().entries().empty());
  expectUntouched();
}

}  // namespace

namespace {

// Ctrl-C does not cut a status request short, and a second one does not end
// the process: the summary still comes and the exit code is 0.
TEST_F(CommandsE2E, InterruptsDuringStatusDoNotKillIt) {
  srv_->faults().slowFirstByte(Route::Share, std::chrono::milliseconds(1500), 1);
  // The signals go only once the request is at the bridge, so they reach a
  // process that is listening for them (not one still starting up).
  int64_t seen = 0;
  // The lambda captures seen by reference. Raising seen before the second run lets the same lambda
  // wait for a new slow answer instead of stopping at the first run's. The wait ends after 200
  // rounds of 25 ms, about 5 s.
  auto o = env_;
  o.whileRunning = [&](int pid) {
    for (int i = 0; i < 200 && srv_->faults().fired("slow", Route::Share) == seen; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    kill(pid, SIGINT);
    // The two signals come 300 ms apart, well inside the delays of 1500 and 1000 ms, so both land
    // while the request is still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid, SIGINT);
  };
  auto r = q({"status"}, o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("  transfer       "), std::string::npos);
  EXPECT_EQ(r.err, "");

  // When the request then fails, the interruption decides: 130 and the notice.
  seen = srv_->faults().fired("slow", Route::Share);
  srv_->faults().slowFirstByte(Route::Share, std::chrono::milliseconds(1000), 1);
  srv_->faults().failNext(Route::Share, 1, 500);
  r = q({"status"}, o);
  EXPECT_EQ(r.exitCode, 130);
  EXPECT_EQ(r.err, "\ninterrupted; run the same command again to resume\n");
}

}  // namespace

namespace {

// Local keys begin with the name of the folder given, so proj/a.txt on disk is matched with the
// key "proj/a.txt" in the "in" box. A file found only on the bridge is counted but does not make
// verify fail.
TEST_F(CommandsE2E, VerifyComparesByDigest) {
  fs::path proj = dir_.path() / "work" / "proj";
  writeFile(proj / "a.txt", "alpha");
  writeFile(proj / "sub" / "b.bin", std::string(3000, 'b'));
  ASSERT_TRUE(srv_->putFile(kToken, devbridge::Box::in, "proj/a.txt", "alpha"));
  ASSERT_TRUE(srv_->putFile(kToken, devbridge::Box::in, "proj/sub/b.bin", std::string(3000, 'b')));
  ASSERT_TRUE(srv_->putFile(kToken, devbridge::Box::in, "proj/only-there", "x"));

  auto r = q({"verify", proj.string()}, env_);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The carriage return and erase sequence wipe the progress line before the summary is written
  // over it.
  EXPECT_TRUE(r.err.ends_with(
      "\r\033[K2 verified, 0 differ, 0 missing on the bridge, 1 on the bridge only\n"))
      << r.err;

  // Same size, other content; and a file the bridge lacks.
  writeFile(proj / "a.txt", "alphA");
  writeFile(proj / "new.txt", "n");
  r = q({"verify", proj.string(), "--json"}, env_);
  // Exit code 2 means the comparison ran and found mismatches, here 1 differing plus 1 missing; 1
  // is kept for errors such as the bad usage below. With --json the findings on stdout remain
  // plain lines.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "differs: proj/a.txt\nmissing on bridge: proj/new.txt\n");
  EXPECT_TRUE(
      r.err.ends_with("1 verified, 1 differ, 1 missing on the bridge, 1 on the bridge only\n"
                      "error: transfer finished with 2 files not matching\n"))
      << r.err;

  // --to names the folder on the bridge; a prefix of only "/" is no prefix.
  ASSERT_TRUE(srv_->putFile(kToken, devbridge::Box::in, "a.txt", "alphA"));
  // A single file is keyed by its bare name. Had "///" been kept as a prefix, the key "a.txt"
  // would not be found.
  r = q({"verify", (proj / "a.txt").string(), "--to", "///"}, env_);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  // --from compares with the "out" box, keys relative to that folder.
  ASSERT_TRUE(srv_->putFile(kToken, devbridge::Box::out, "results/a.txt", "alphA"));
  fs::path got = dir_.path() / "got";
  writeFile(got / "a.txt", "alphA");
  r = q({"verify", got.string(), "--from", "results"}, env_);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(
      r.err.ends_with("1 verified, 0 differ, 0 missing on the bridge, 0 on the bridge only\n"))
      << r.err;

  r = q({"verify"}, env_);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: usage: quorvel verify <folder> [--to <path> | --from <path>]\n");
}

}  // namespace

namespace {

// login given its token on the command line, held by a bridge that keeps
// its answer until the test has looked: another user reading the process's
// command line (ps, /proc/<pid>/cmdline) must not find the token there.
TEST_F(CommandsE2E, LoginHidesItsTokenFromTheProcessList) {
  constexpr const char* kOtherToken = "qvb_e2e_replaced_q7r8s9";
  if (qvtest::clientIsWindows() || !qvtest::clientLauncher().empty())
    GTEST_SKIP() << "a launched client's command line is its launcher's";
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, released = false;  // guarded by mu
  qvtest::ScriptedServer bridge;
  bridge.get("/api/share", [&](const devbridge::http::Request&, devbridge::http::Response& res) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    // Bounded, so that a test that went wrong does not hang.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    res.status = 401;
    res.setContent(R"({"error":"unknown token"})", "application/json");
  });
  bridge.start();

  auto noEnv = env_;
  noEnv.env.erase("QUORVEL_TOKEN");
  noEnv.unsetEnv.push_back("QUORVEL_TOKEN");
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"a login link", {"login", bridge.url() + "/#" + kToken}},
      {"a link with a second #", {"login", bridge.url() + "#" + kToken + "#note"}},
      {"a bare token", {"login", "--url=" + bridge.url(), kToken}},
      {"the token twice", {"login", kToken, "--url=" + bridge.url(), kToken}},
      {"a token that a later one replaces",
       {"login", kOtherToken, "--url=" + bridge.url(), kToken}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      arrived = released = false;
    }
    std::string cmdline;
    auto o = noEnv;
    o.whileRunning = [&](int pid) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived; });
      if (arrived) cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
      released = true;
      cv.notify_all();
    };
    auto r = q(c.args, o);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    ASSERT_FALSE(cmdline.empty()) << "the login never reached the bridge: " << r.err;
    for (const char* token : {kToken, kOtherToken})
      EXPECT_EQ(cmdline.find(token), std::string::npos) << "a token is in the process list";
    // Only the token is hidden: the rest of the words stay as they were.
    EXPECT_NE(cmdline.find(std::string("login") + '\0'), std::string::npos);
    EXPECT_NE(cmdline.find(bridge.url()), std::string::npos);
  }
}

// A client started on a pseudo-terminal of its own (its controlling
// terminal, as in a user's console), so that a Ctrl-C typed there reaches
// it as a terminal sends it.
class PtyClient {
 public:
  PtyClient(const std::vector<std::string>& args, std::map<std::string, std::string> env,
            const std::vector<std::string>& unset) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      for (int fd = 0; fd < 3; ++fd) dup2(slave_, fd);
      close(master_);
      close(slave_);
      for (const auto& k : unset) unsetenv(k.c_str());
      qvtest::execClient(args, std::move(env));
    }
    // The test keeps the terminal open too, to read its settings after the
    // client is gone.
  }
  ~PtyClient() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  bool started() const { return pid_ > 0; }
  // Reads what the client writes until `text` has come or the client is
  // gone (or, bounded, ten seconds passed); true when it came.
  bool waitFor(const std::string& text) {
    for (int i = 0; i < 500 && seen_.find(text) == std::string::npos; ++i)
      if (!pump()) break;
    return seen_.find(text) != std::string::npos;
  }
  void type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }
  bool echoOn() const {
    termios t{};
    return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  // The exit code once the client has ended (bounded: ten seconds); -1 if
  // it has not ended by then.
  int exitCode() {
    for (int i = 0; i < 500 && pump();) ++i;
    if (!exited_) return -1;
    while (take(0)) {  // what it wrote last
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  const std::string& seen() const { return seen_; }

 private:
  // Waits up to ms for output and takes it; false when there was none and
  // the client has ended.
  bool pump(int ms = 20) {
    if (take(ms)) return true;
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  // Takes what the client wrote within ms; false when nothing came.
  bool take(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::string seen_;
};

TEST_F(CommandsE2E, CtrlCAtAPromptRestoresTheTerminalAndEndsTheLogin) {
  if (qvtest::clientIsWindows()) GTEST_SKIP() << "a Windows console is no pseudo-terminal";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* prompt;
  } cases[] = {
      {"at the token prompt", {"login", "--url=" + srv_->url()}, "token: "},
      {"at the passcode prompt",
       {"login", "--url=" + srv_->url(), kLockedToken},
       "this bridge has a passcode: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = env_.env;
    env.erase("QUORVEL_TOKEN");
    PtyClient client(c.args, env, {"QUORVEL_TOKEN", "QUORVEL_PASSCODE"});
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(client.waitFor(c.prompt)) << client.seen();
    EXPECT_FALSE(client.echoOn()) << "a secret is typed with the echo off";
    client.type("\x03");  // Ctrl-C, as the terminal's interrupt character
    EXPECT_EQ(client.exitCode(), 130) << client.seen();
    EXPECT_NE(client.seen().find("interrupted; run the same command again to resume"),
              std::string::npos)
        << client.seen();
    EXPECT_TRUE(client.echoOn()) << "the terminal was left without echo";
    EXPECT_FALSE(fs::exists(configFile())) << "an interrupted login saved something";
    for (const char* secret : {kToken, kLockedToken, kPasscode})
      EXPECT_EQ(client.seen().find(secret), std::string::npos) << "a secret on the terminal";
  }
}

}  // namespace
