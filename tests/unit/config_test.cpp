/*
 * Checks how the bridge's URL, token and passcode are read from a JSON file and the environment,
 * and how they are saved. The tests use a fixture that points XDG_CONFIG_HOME at a temp folder, so
 * the caller's real configuration plays no part. Tests of loading write or plant something there
 * and compare the result or the error of loadConfig. Tests of saving call saveConfig on the real
 * file system, or on a FaultFs that makes one step fail, and then look at the content, modes and
 * entries left on disk. The environment is shared by the whole process, so a variable set in a
 * test holds until it is changed or TearDown clears it.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <vector>

#include "bridge/config.h"
#include "support/fault_fs.h"
#include "support/tempdir.h"
#include "support/unprivileged.h"

namespace qv {
namespace {

using qvtest::readFile;
using qvtest::writeFile;

// Points the configuration folder at a temp folder and clears the variables.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", dir_.str().c_str(), 1);
    // These override the file, so a value from the caller's shell would change what the tests see.
    for (const char* v : {"QUORVEL_URL", "QUORVEL_TOKEN", "QUORVEL_PASSCODE"}) unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : {"XDG_CONFIG_HOME", "QUORVEL_URL", "QUORVEL_TOKEN", "QUORVEL_PASSCODE"})
      unsetenv(v);
  }
  std::string file() const { return dir_.str() + "/quorvel/config.json"; }
  std::string folder() const { return dir_.str() + "/quorvel"; }
  // loadConfig, which must succeed here.
  Config load() {
    // EXPECT and not ASSERT, as this returns a value: a failed load is recorded and the test goes
    // on with a default Config.
    Result<Config> c = loadConfig();
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c.value_or(Config{});
  }
  qvtest::TempDir dir_;
};

// With neither a file nor variables, loading still succeeds and gives the built-in URL with an
// empty token and passcode.
TEST_F(ConfigTest, PathAndDefaults) {
  EXPECT_EQ(configPath(), file());
  Config c = load();
  EXPECT_EQ(c.URL, "https://bridge.orvandel.example");
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.Passcode, "");
}

TEST_F(ConfigTest, FileThenEnvironment) {
  // All the slashes at the end of the URL are dropped, here three, and the same goes for the one
  // in QUORVEL_URL below.
  writeFile(file(), R"({"url":"https://a.example///","token":"qvb_file","passcode":"p1"})");
  Config c = load();
  EXPECT_EQ(c.URL, "https://a.example");
  EXPECT_EQ(c.Token, "qvb_file");
  EXPECT_EQ(c.Passcode, "p1");

  setenv("QUORVEL_TOKEN", "qvb_env", 1);
  setenv("QUORVEL_URL", "https://b.example/", 1);
  c = load();
  EXPECT_EQ(c.Token, "qvb_env");
  EXPECT_EQ(c.URL, "https://b.example");

  setenv("QUORVEL_TOKEN", "", 1);  // empty: the file wins
  EXPECT_EQ(load().Token, "qvb_file");
}

TEST_F(ConfigTest, LenientDecoding) {
  // In order: broken JSON gives the defaults; a token of the wrong type is dropped while the URL
  // beside it counts; keys match in either case and unknown ones are ignored; a URL that is
  // present but empty stays empty and does not fall back to the default; a top level that is no
  // object gives the defaults.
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
    Config got = load();
    EXPECT_EQ(got.URL, c.url) << c.file;
    EXPECT_EQ(got.Token, c.token) << c.file;
  }
  // A broken file is ignored as a whole, and the environment still applies.
  writeFile(file(), "{broken");
  setenv("QUORVEL_TOKEN", "qvb_env", 1);
  EXPECT_EQ(load().Token, "qvb_env");
}

TEST_F(ConfigTest, SaveExactBytesAndModes) {
  ASSERT_TRUE(saveConfig(localFileSystem(), "https://a.example/", "qvb_<&>", ""));
  EXPECT_EQ(readFile(file()),
            "{\n  \"url\": \"https://a.example/\",\n  \"token\": \"qvb_\\u003c\\u0026\\u003e\"\n}");
  Config c = load();
  EXPECT_EQ(c.Token, "qvb_<&>");
  EXPECT_EQ(c.Passcode, "");
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_.str() + "/quorvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An older, wider file ends up 0600 too, and the passcode is written.
  chmod(file().c_str(), 0644);
  // The file is 0644 at this point, so 0600 afterwards shows that the mode does not carry over
  // from the file being replaced.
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
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit goes down, because raising a lowered hard limit again takes privilege. 16
  // bytes is far less than the JSON with its token of 100 characters.
  small.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &small);
  auto s = saveConfig(localFileSystem(), "https://b.example", std::string(100, 'x'), "");
  // Restored before any check: the limit holds for every file this process writes, a test log
  // included.
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("config.json"), std::string::npos) << s.error().message();
  EXPECT_EQ(s.error().message().find("xxxx"), std::string::npos) << "the token leaked";
  EXPECT_EQ(readFile(file()), before);
  // No temp file is left beside it.
  int entries = 0;
  // Counts what is in the folder: config.json alone makes 1, a leftover temp file would make 2.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_.path() / "quorvel"))
    ++entries;
  EXPECT_EQ(entries, 1);
}

// Fails one step of a save at a time. Whichever it is, the old file must keep its bytes, no temp
// file may stay, and the error must name the step without showing a secret.
TEST_F(ConfigTest, EveryFailingStepKeepsThePreviousFile) {
  using qvtest::FsCall;
  ASSERT_TRUE(saveConfig(localFileSystem(), "https://a.example", "qvb_old", ""));
  const std::string before = readFile(file());
  const std::string path = file();
  // The folder is reported as mkdir and the temp file as open; a failure in the steps after that,
  // from the mode to the rename, is reported as write. Apart from the folder case, the path shown
  // is that of config.json and not the temp file's.
  struct Case {
    const char* name;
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
    // A new FaultFs for each case, so that the fault of one case does not carry over into the
    // next.
    qvtest::FaultFs fs;
    c.fault(fs);
    // Token and passcode both contain "secret", so a single search of the message covers the two.
    Status s = saveConfig(fs, "https://b.example", "qvb_new_secret", "pass_secret");
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
    EXPECT_EQ(s.error().message().find("secret"), std::string::npos)
        << c.name << ": a secret leaked";
    EXPECT_EQ(readFile(file()), before) << c.name;
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(dir_.path() / "quorvel"))
      left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"config.json"}) << c.name << ": a temp file stayed";
  }
}

// What the file holds decides which bridge gets the token, so a file that
// someone else could have put there fails the command: the error names the
// path, what is wrong and the fix, and shows nothing of what the file holds.
TEST_F(ConfigTest, RefusesWhatOthersCouldHavePlanted) {
  const std::string planted = R"({"url":"https://planted.example","token":"qvb_planted_secret"})";
  const std::string elsewhere = dir_.str("elsewhere/Ørsted – 名前");
  // The mode is set with chmod after writing, since the umask would strip the group and world
  // write bits from a mode given at creation.
  auto plantFile = [&](mode_t mode) {
    writeFile(file(), planted);
    chmod(file().c_str(), mode);
  };
  // Some of these also show that the checks come before reading: /dev/zero has no end, and opening
  // a pipe that has no writer would block, so a loader that just read the path would hang here.
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string path;  // what the error names
    std::vector<std::string> words;
  } cases[] = {
      {"a link to /dev/zero",
       [&] { symlink("/dev/zero", file().c_str()); },
       file(),
       {"symbolic link", "put the file itself in its place"}},
      {"a link to a file of mine",
       [&] {
         writeFile(elsewhere + "/c.json", planted);
         symlink((elsewhere + "/c.json").c_str(), file().c_str());
       },
       file(),
       {"symbolic link"}},
      {"a named pipe",
       [&] { mkfifo(file().c_str(), 0600); },
       file(),
       {"not a regular file", "remove it"}},
      {"a folder", [&] { mkdir(file().c_str(), 0700); }, file(), {"not a regular file"}},
      {"a file over 64 KiB",
       [&] {
         // The closing brace is moved behind 65536 blanks. The JSON stays valid and just passes
         // the limit, so its size is the one thing wrong with it.
         writeFile(file(), planted.substr(0, planted.size() - 1) + std::string(65536, ' ') + "}");
         chmod(file().c_str(), 0600);
       },
       file(),
       {"larger than 65536 bytes", "remove it"}},
      {"a group-writable file",
       [&] { plantFile(0620); },
       file(),
       {"other users may write to it", "chmod go-w '" + file() + "'"}},
      {"a world-writable file", [&] { plantFile(0602); }, file(), {"other users may write"}},
      {"a world-writable folder",
       [&] {
         // The file itself is in order at 0600, so the refusal must come from the folder, and the
         // error must name the folder.
         plantFile(0600);
         chmod(folder().c_str(), 0777);
       },
       folder(),
       {"other users may write to it", "chmod go-w '" + folder() + "'"}},
      {"a group-writable folder with the sticky bit",
       [&] {
         plantFile(0600);
         // The sticky bit keeps others from removing or renaming files that are not theirs, but
         // the group can still create a config.json where there is none, so the folder is refused.
         chmod(folder().c_str(), 01770);
       },
       folder(),
       {"other users may write"}},
      {"a linked folder",
       [&] {
         // The loop has made a real folder under this name, which has to go before a link can take
         // its place.
         std::filesystem::remove_all(folder());
         writeFile(elsewhere + "/config.json", planted);
         // The target is made 0700, so that the link is what gets refused and not the mode of the
         // folder behind it.
         chmod(elsewhere.c_str(), 0700);
         symlink(elsewhere.c_str(), folder().c_str());
       },
       folder(),
       {"symbolic link", "put the folder itself in its place"}},
      {"a file where the folder should be",
       [&] {
         std::filesystem::remove_all(folder());
         writeFile(folder(), planted);
       },
       folder(),
       {"not a folder"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(folder());
    // Cleared separately: remove_all takes away a link but not what it points to, so the targets
    // of earlier cases would stay.
    std::filesystem::remove_all(dir_.str("elsewhere"));
    mkdir(folder().c_str(), 0700);
    c.plant();
    // A token in the environment must not rescue the load: the planted URL would still decide
    // where that token goes. It also contains "secret", so the check below would catch it in a
    // message.
    setenv("QUORVEL_TOKEN", "qvb_env_secret", 1);  // the token that would go to the planted URL
    Result<Config> got = loadConfig();
    ASSERT_FALSE(got) << c.name << ": read, URL " << got->URL;
    const std::string& m = got.error().message();
    EXPECT_TRUE(m.starts_with("configuration not read: " + c.path + ": ")) << c.name << ": " << m;
    for (const std::string& w : c.words)
      EXPECT_NE(m.find(w), std::string::npos) << c.name << ": no \"" << w << "\" in " << m;
    EXPECT_EQ(m.find("secret"), std::string::npos) << c.name << ": " << m;
    EXPECT_EQ(m.find("planted.example"), std::string::npos) << c.name << ": " << m;
  }

  // What stays lenient: no folder, or a folder without the file.
  std::filesystem::remove_all(folder());
  // Nothing is planted now, so the load succeeds and the token comes from the variable set in the
  // loop, which is still in force.
  EXPECT_EQ(load().Token, "qvb_env_secret");
  mkdir(folder().c_str(), 0700);
  EXPECT_EQ(load().Token, "qvb_env_secret");
}

// Another user made the folder first (root here; the victim is the
// unprivileged user): the victim neither reads what is in it nor saves a
// token into it, and a file of another user in the victim's own folder is
// refused as well.
TEST_F(ConfigTest, AnotherUsersFolderOrFileIsNeitherReadNorWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as two users needs root";
  const std::string planted = R"({"url":"https://planted.example","token":"qvb_planted"})";
  mkdir(folder().c_str(), 0777);
  // mkdir's mode is cut by the umask, chmod's is not, so this makes the folder writable to all for
  // certain.
  chmod(folder().c_str(), 0777);
  writeFile(file(), planted);
  chmod(file().c_str(), 0644);
  qvtest::runUnprivileged([&] {
    Result<Config> got = loadConfig();
    ASSERT_FALSE(got) << "read, URL " << got->URL;
    // The folder is open to all as well as owned by root, and the error must give the owner as the
    // reason, not the mode.
    EXPECT_TRUE(got.error().message().starts_with("configuration not read: " + folder() +
                                                  ": owned by another user"))
        << got.error().message();
    Status s = saveConfig(localFileSystem(), "https://mine.example", "qvb_victim_secret", "");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("configuration not saved: " + folder() +
                                                ": owned by another user"))
        << s.error().message();
    EXPECT_EQ(s.error().message().find("secret"), std::string::npos) << s.error().message();
  });
  // Back as root, the planted file must be unchanged. The listing below shows that the refused
  // save did not leave a temp file either.
  EXPECT_EQ(readFile(file()), planted);
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(folder()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"config.json"}) << "the victim wrote into it";

  // The victim's own folder (0700), with a file that root left in it.
  ASSERT_EQ(chown(folder().c_str(), 65534, 65534), 0);
  // The folder now passes the checks, so the next refusal must name the file, which still belongs
  // to root.
  chmod(folder().c_str(), 0700);
  qvtest::runUnprivileged([&] {
    Result<Config> got = loadConfig();
    ASSERT_FALSE(got) << "read, URL " << got->URL;
    EXPECT_TRUE(got.error().message().starts_with("configuration not read: " + file() +
                                                  ": owned by another user"))
        << got.error().message();
    // Saving replaces it with a file of the victim's own.
    ASSERT_TRUE(saveConfig(localFileSystem(), "https://mine.example", "qvb_mine", ""));
    EXPECT_EQ(load().URL, "https://mine.example");
  });
}

// Saving makes the folder the owner's alone, whatever mode it had, and
// refuses a link or a file in its place without touching what they name.
TEST_F(ConfigTest, SaveKeepsTheFolderTheOwnersAlone) {
  struct stat st {};
  for (mode_t m : {0777, 0755, 01777}) {
    std::filesystem::remove_all(folder());
    mkdir(folder().c_str(), 0700);
    chmod(folder().c_str(), m);
    ASSERT_TRUE(saveConfig(localFileSystem(), "https://a.example", "qvb_t", "")) << m;
    ASSERT_EQ(stat(folder().c_str(), &st), 0);
    // The mask 07777 takes in the sticky bit, so a folder that was 01777 must lose that bit too
    // and not just the rights of others.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << std::oct << m;
    EXPECT_EQ(load().Token, "qvb_t") << std::oct << m;
  }

  const std::string target = dir_.dir("target €");
  chmod(target.c_str(), 0755);
  // Removes the folder left by the last round of the loop, or the symlink call would find the name
  // taken.
  std::filesystem::remove_all(folder());
  symlink(target.c_str(), folder().c_str());
  Status s = saveConfig(localFileSystem(), "https://a.example", "qvb_secret", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "configuration not saved: " + folder() +
                                     ": a symbolic link, which is not followed here; put the "
                                     "folder itself in its place");
  // Following the link would have left a config.json in the target, or changed its mode from 0755
  // to 0700; the checks here rule out both.
  EXPECT_TRUE(std::filesystem::is_empty(target));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace qv
