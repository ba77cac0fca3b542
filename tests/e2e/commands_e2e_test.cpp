// status, login, logout, ls and update as a user runs them, against the local
// bridge started in this process.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "build_info.h"
#include "commands/update_signature.h"
#include "core/sha256.h"
#include "devbridge/server.h"
#include "support/client_bin.h"
#include "support/run.h"
#include "support/tempdir.h"
#include "support/test_bridge.h"
#include "support/tls_ca.h"

using qv::api::Route;

namespace {

namespace fs = std::filesystem;
using qvtest::readFile;
using qvtest::runProgram;
using qvtest::writeFile;

constexpr const char* kToken = "qvb_e2e_token_a1b2c3";
constexpr const char* kLockedToken = "qvb_e2e_locked_d4e5f6";
constexpr const char* kPasscode = "open-sesame";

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
  void SetUp() override {
    srv_ = qvtest::TestBridge(dir_.path() / "bridge").accounts(accounts()).start();
    ASSERT_TRUE(srv_);
    env_.env = {{"XDG_CONFIG_HOME", (dir_.path() / "cfg").string()},
                {"QUORVEL_URL", srv_->url()},
                {"QUORVEL_TOKEN", kToken}};
    env_.unsetEnv = {"QUORVEL_PASSCODE"};
  }
  std::string configFile() const {
    return qvtest::clientConfigFile((dir_.path() / "cfg").string()).path;
  }
  std::string shownConfigFile() const {
    return qvtest::clientConfigFile((dir_.path() / "cfg").string()).shown;
  }
  qvtest::RunResult q(std::vector<std::string> args, qvtest::RunOptions o) {
    auto r = runProgram(qvtest::clientPath(), args, o);
    // Whatever happened, no secret is ever shown.
    for (const char* secret : {kToken, kLockedToken, kPasscode}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << "secret on stdout";
      EXPECT_EQ(r.err.find(secret), std::string::npos) << "secret on stderr";
    }
    return r;
  }
  qvtest::TempDir dir_;
  std::shared_ptr<devbridge::Server> srv_;
  qvtest::RunOptions env_;
};

TEST_F(CommandsE2E, Status) {
  auto r = q({"status", "extra", "words"}, env_);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("  E2E bridge\n  for Partner Co (token: e2e laptop)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  bridge         " + srv_->url() + " (e2e)\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n  transfer       parts of "), std::string::npos);
  EXPECT_EQ(r.err, "");

  auto none = env_;
  none.env.erase("QUORVEL_TOKEN");
  none.unsetEnv.push_back("QUORVEL_TOKEN");
  r = q({"status"}, none);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: no token: run `quorvel login <token>` or set QUORVEL_TOKEN\n");
  EXPECT_EQ(r.out, "");

  auto wrong = env_;
  wrong.env["QUORVEL_TOKEN"] = "qvb_wrong";
  r = q({"status"}, wrong);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" (HTTP 401)\n")) << r.err;
}

TEST_F(CommandsE2E, LoginSavesOnlyWhatTheBridgeAccepted) {
  auto noEnv = env_;
  noEnv.env.erase("QUORVEL_TOKEN");
  noEnv.env.erase("QUORVEL_URL");
  noEnv.unsetEnv = {"QUORVEL_TOKEN", "QUORVEL_URL", "QUORVEL_PASSCODE"};

  // A login link with a trailing "/" before "#" and a second "#".
  auto r = q({"login", srv_->url() + "/#" + kToken + "#ignored"}, noEnv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(configFile()),
            "{\n  \"url\": \"" + srv_->url() + "\",\n  \"token\": \"" + kToken + "\"\n}");
  if (!qvtest::clientIsWindows()) {  // there an owner-only ACL, checked by the Windows tests
    struct stat st {};
    ASSERT_EQ(stat(configFile().c_str(), &st), 0);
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
  auto bad = noEnv;
  bad.stdinText = std::string(kLockedToken) + "\nwrong-code\n";
  r = q({"login", "--url=" + srv_->url() + "/"}, bad);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.substr(0, 35), "token: this bridge has a passcode: ");
  EXPECT_TRUE(r.err.ends_with("(HTTP 401)\n")) << r.err;
  EXPECT_EQ(readFile(configFile()), before);

  auto good = noEnv;
  good.stdinText = std::string("  ") + kLockedToken + " trailing words\n" + kPasscode + "\n";
  r = q({"login", "ignored-word", "--url=" + srv_->url() + "/"}, good);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(configFile()), "{\n  \"url\": \"" + srv_->url() + "\",\n  \"token\": \"" +
                                        kLockedToken + "\",\n  \"passcode\": \"" + kPasscode +
                                        "\"\n}");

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
  ASSERT_TRUE(srv_->putFile(kToken, devbridge::Box::out, "my data/b.bin", std::string(999, 'b')));
  ASSERT_TRUE(srv_->putFile(kToken, devbridge::Box::in, "sent/x.txt", "x"));
  auto r = q({"ls", "my data"}, env_);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("              my data/2024/\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("       999 B  my data/b.bin\n"), std::string::npos) << r.out;
  auto deep = q({"ls", "my data/2024"}, env_);
  EXPECT_EQ(deep.out, "      1.5 kB  my data/2024/a.csv\n");
  EXPECT_EQ(q({"ls", "--sent", "sent"}, env_).out, "         1 B  sent/x.txt\n");
  EXPECT_EQ(q({"ls", "sent", "--sent"}, env_).out, "         1 B  sent/x.txt\n");
  EXPECT_EQ(q({"ls", "--sent", "nothing-here"}, env_).exitCode, 1);
}

// update runs on a copy of the binary in a temp folder, against the bridge
// over https with a throwaway CA.
class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_ = qvtest::makeTestCa(dir_.path() / "tls–証明書€");  // no space: a shell line
    ASSERT_FALSE(tls_.caCert.empty()) << "openssl could not make the test CA";
    builds_ = dir_.path() / "builds";
    fs::create_directories(builds_);
    exe_ = dir_.path() / "bin – Программы 名前 €" / qvtest::clientFileName();
    fs::create_directories(exe_.parent_path());
    fs::copy_file(qvtest::clientPath(), exe_);
    original_ = readFile(exe_);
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

TEST_F(UpdateE2E, AlreadyUpToDate) {
  serve(qv::kVersion);
  auto r = update();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "fetching the newest version from " + srv_->url() +
                       "\nalready up to date: " + qv::kVersion + "\n");
  EXPECT_EQ(srv_->log().count(Route::Builds), 0);
  expectUntouched();
}

TEST_F(UpdateE2E, InstallsAnOlderVersionWithItsDigest) {
  if (!qv::builtinReleaseKey().empty())
    GTEST_SKIP() << "this build trusts a release key: it installs signed builds only";
  // The "new build" is another executable of this machine.
  std::string fresh = qvtest::otherExecutable();
  writeFile(builds_ / asset_, fresh);
  writeFile(builds_ / (asset_ + ".sha256"),
            qv::sha256Hex(fresh.data(), fresh.size()) + "  " + asset_ + "\n");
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
  auto o = env_;
  o.whileRunning = [&](int pid) {
    for (int i = 0; i < 200 && srv_->faults().fired("slow", Route::Share) == seen; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    kill(pid, SIGINT);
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
  EXPECT_TRUE(r.err.ends_with(
      "\r\033[K2 verified, 0 differ, 0 missing on the bridge, 1 on the bridge only\n"))
      << r.err;

  // Same size, other content; and a file the bridge lacks.
  writeFile(proj / "a.txt", "alphA");
  writeFile(proj / "new.txt", "n");
  r = q({"verify", proj.string(), "--json"}, env_);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "differs: proj/a.txt\nmissing on bridge: proj/new.txt\n");
  EXPECT_TRUE(
      r.err.ends_with("1 verified, 1 differ, 1 missing on the bridge, 1 on the bridge only\n"
                      "error: transfer finished with 2 files not matching\n"))
      << r.err;

  // --to names the folder on the bridge; a prefix of only "/" is no prefix.
  ASSERT_TRUE(srv_->putFile(kToken, devbridge::Box::in, "a.txt", "alphA"));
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
