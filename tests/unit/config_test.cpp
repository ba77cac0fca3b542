/*
 * Tests how the bridge settings are loaded from a JSON file and the environment, and how they are
 * saved. The fixture redirects the configuration folder, so real files on disk take part without
 * touching the user's own. Loading is forgiving: defaults come first, then the file, then
 * non-empty variables. Saving is strict: on a failure the previous file must survive unchanged, no
 * temporary file may stay, and the error text must not contain the secrets.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <vector>

#include "bridge/config.h"
#include "support/fault_fs.h"
#include "support/tempdir.h"

namespace qv {
namespace {

using qvtest::readFile;
using qvtest::writeFile;

// Points the configuration folder at a temp folder and clears the variables.
class ConfigTest : public ::testing::Test {
 protected:
  // The variables must go as well, because values from the developer's shell would override what
  // the tests write to the file.
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", dir_.str().c_str(), 1);
    for (const char* v : {"QUORVEL_URL", "QUORVEL_TOKEN", "QUORVEL_PASSCODE"}) unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : {"XDG_CONFIG_HOME", "QUORVEL_URL", "QUORVEL_TOKEN", "QUORVEL_PASSCODE"})
      unsetenv(v);
  }
  std::string file() const { return dir_.str() + "/quorvel/config.json"; }
  // GoogleTest builds a new fixture object for each test, so no test sees a configuration saved by
  // another.
  qvtest::TempDir dir_;
};

TEST_F(ConfigTest, PathAndDefaults) {
  EXPECT_EQ(configPath(), file());
  Config c = loadConfig();
  EXPECT_EQ(c.URL, "https://bridge.orvandel.example");
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.Passcode, "");
}

TEST_F(ConfigTest, FileThenEnvironment) {
  // All three trailing slashes are expected to go on loading.
  writeFile(file(), R"({"url":"https://a.example///","token":"qvb_file","passcode":"p1"})");
  Config c = loadConfig();
  EXPECT_EQ(c.URL, "https://a.example");
  EXPECT_EQ(c.Token, "qvb_file");
  EXPECT_EQ(c.Passcode, "p1");

  setenv("QUORVEL_TOKEN", "qvb_env", 1);
  setenv("QUORVEL_URL", "https://b.example/", 1);
  c = loadConfig();
  EXPECT_EQ(c.Token, "qvb_env");
  EXPECT_EQ(c.URL, "https://b.example");

  setenv("QUORVEL_TOKEN", "", 1);  // empty: the file wins
  EXPECT_EQ(loadConfig().Token, "qvb_file");
}

// Broken JSON or a top-level array leaves the defaults. A token of the wrong type is skipped while
// the url beside it still counts. Key case does not matter and unknown keys are ignored. An empty
// url is a real value and replaces the default.
TEST_F(ConfigTest, LenientDecoding) {
  struct Case {
    const char* file;
    const char* url;
    const char* token;
  } cases[] = {
      {"{broken", "https://bridge.orvandel.example", ""},
      {R"({"url":"https://x.example","token":42})", "https://x.example", ""},
      {R"({"URL":"https://y.example","Token":"qvb_t","other":1})", "https://y.example", "qvb_t"},
      {R"({"url":"","token":null})", "", ""},
      {R"([1,2])", "https://bridge.orvandel.example", ""},
  };
  for (const auto& c : cases) {
    writeFile(file(), c.file);
    Config got = loadConfig();
    EXPECT_EQ(got.URL, c.url) << c.file;
    EXPECT_EQ(got.Token, c.token) << c.file;
  }
  // A broken file is ignored as a whole, and the environment still applies.
  writeFile(file(), "{broken");
  setenv("QUORVEL_TOKEN", "qvb_env", 1);
  EXPECT_EQ(loadConfig().Token, "qvb_env");
}

TEST_F(ConfigTest, SaveExactBytesAndModes) {
  ASSERT_TRUE(saveConfig(localFileSystem(), "https://a.example/", "qvb_<&>", ""));
  EXPECT_EQ(readFile(file()),
            "{\n  \"url\": \"https://a.example/\",\n  \"token\": \"qvb_\\u003c\\u0026\\u003e\"\n}");
  Config c = loadConfig();
  EXPECT_EQ(c.Token, "qvb_<&>");
  EXPECT_EQ(c.Passcode, "");
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. The file holds the token, so only
  // its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_.str() + "/quorvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An older, wider file ends up 0600 too, and the passcode is written.
  chmod(file().c_str(), 0644);
  ASSERT_TRUE(saveConfig(localFileSystem(), "u", "t", "p"));
  EXPECT_EQ(readFile(file()),
            "{\n  \"url\": \"u\",\n  \"token\": \"t\",\n  \"passcode\": \"p\"\n}");
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, FailedSaveKeepsThePreviousFile) {
  ASSERT_TRUE(saveConfig(localFileSystem(), "https://a.example", "qvb_old", ""));
  std::string before = readFile(file());
  // A file-size limit makes the write fail as a full disk would, also for root.
  signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit returns an error; the signal's default action
  // would end the whole test process.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit drops. The hard limit stays, so the old value can be restored without
  // special rights.
  small.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &small);
  auto s = saveConfig(localFileSystem(), "https://b.example", std::string(100, 'x'), "");
  // Restore before the first assertion: a failing ASSERT leaves the test at once, and later tests
  // would then run with a 16-byte limit.
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("config.json"), std::string::npos) << s.error().message();
  EXPECT_EQ(s.error().message().find("xxxx"), std::string::npos) << "the token leaked";
  EXPECT_EQ(readFile(file()), before);
  // No temp file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_.path() / "quorvel"))
    ++entries;
  EXPECT_EQ(entries, 1);
}

// Injects one fault per case into the save. The messages name the final config.json even when a
// temporary file was at fault: creating it reports "open", while later steps, including the
// rename, report "write". Only the folder step names the folder.
TEST_F(ConfigTest, EveryFailingStepKeepsThePreviousFile) {
  using qvtest::FsCall;
  ASSERT_TRUE(saveConfig(localFileSystem(), "https://a.example", "qvb_old", ""));
  const std::string before = readFile(file());
  const std::string path = file();
  struct Case {
    const char* name;
    // Arms a fresh FaultFs with the single failure of this case.
    std::function<void(qvtest::FaultFs&)> fault;
    std::string want;
  } cases[] = {
      {"folder", [](auto& f) { f.fail(FsCall::makeFolder, EACCES, "quorvel"); },
       "mkdir " + dir_.str() + "/quorvel: Permission denied"},
      {"temp file", [](auto& f) { f.fail(FsCall::createTemp, EDQUOT); },
       "open " + path + ": Disk quota exceeded"},
      {"full disk", [](auto& f) { f.fullAfter(10); },
       "write " + path + ": No space left on device"},
      {"mode", [](auto& f) { f.fail(FsCall::setPermissions, EPERM); },
       "write " + path + ": Operation not permitted"},
      {"sync", [](auto& f) { f.fail(FsCall::sync, EIO); },
       "write " + path + ": Input/output error"},
      {"close", [](auto& f) { f.fail(FsCall::fileClose, EIO); },
       "write " + path + ": Input/output error"},
      {"rename", [](auto& f) { f.fail(FsCall::replace, EXDEV); },
       "write " + path + ": Invalid cross-device link"},
  };
  for (const auto& c : cases) {
    // A new object per case keeps an earlier fault from firing again. The saved file is shared by
    // all cases, which works because each one must leave it untouched.
    qvtest::FaultFs fs;
    c.fault(fs);
    // Both the token and the passcode contain "secret", so one search of the message covers them.
    Status s = saveConfig(fs, "https://b.example", "qvb_new_secret", "pass_secret");
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
    EXPECT_EQ(s.error().message().find("secret"), std::string::npos)
        << c.name << ": a secret leaked";
    EXPECT_EQ(readFile(file()), before) << c.name;
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(dir_.path() / "quorvel"))
      left.push_back(e.path().filename().string());
    // Comparing the whole folder listing catches a leftover under whatever name the temporary file
    // had.
    EXPECT_EQ(left, std::vector<std::string>{"config.json"}) << c.name << ": a temp file stayed";
  }
}

}  // namespace
}  // namespace qv
