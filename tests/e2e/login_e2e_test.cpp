// login and logout of the built client where the configuration folder is
// not the plain one: a profile named beyond Latin-1, a file that cannot be
// removed, and a folder that another user made first.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "devbridge/server.h"
#include "support/client_bin.h"
#include "support/run.h"
#include "support/scripted_server.h"
#include "support/tempdir.h"
#include "support/test_bridge.h"

namespace {

namespace fs = std::filesystem;
using qvtest::readFile;
using qvtest::runProgram;
using qvtest::writeFile;

constexpr const char* kToken = "qvb_login_e2e_7a8b9c";
constexpr const char* kNext = ". Next: quorvel push <folder>  or  quorvel pull <folder>\n";

// Wine builds a program's %APPDATA% from the prefix's registry, whatever
// the environment says: the session's "Volatile Environment", which a
// wineserver that starts again makes afresh from the user's shell folders.
// This points both at another folder for the client's later runs, and back
// at the profile's own when it goes.
class WineAppData {
 public:
  explicit WineAppData(const std::string& windowsPath) {
    ok = set(kShellFolders, "AppData", "REG_EXPAND_SZ", windowsPath) &&
         set(kVolatile, "APPDATA", "REG_SZ", windowsPath);
  }
  ~WineAppData() {
    const char* u = std::getenv("USER");
    set(kShellFolders, "AppData", "REG_EXPAND_SZ", "%USERPROFILE%\\AppData\\Roaming");
    set(kVolatile, "APPDATA", "REG_SZ",
        std::string("C:\\users\\") + (u && *u ? u : "root") + "\\AppData\\Roaming");
  }
  WineAppData(const WineAppData&) = delete;
  WineAppData& operator=(const WineAppData&) = delete;
  bool ok = false;

 private:
  static constexpr const char* kShellFolders =
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  static constexpr const char* kVolatile = "HKCU\\Volatile Environment";

  static bool set(const char* key, const char* name, const char* type, const std::string& value) {
    const auto launcher = qvtest::clientLauncher();
    if (launcher.empty()) return false;
    qvtest::RunOptions o;
    o.env = {{"LANG", "C.UTF-8"}};  // the arguments' UTF-8 reaches the registry as such
    auto r =
        runProgram(launcher[0], {"reg", "add", key, "/v", name, "/t", type, "/d", value, "/f"}, o);
    EXPECT_EQ(r.exitCode, 0) << "reg add " << key << ": " << r.err;
    return r.exitCode == 0;
  }
};

class LoginE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    devbridge::Account a;
    a.token = kToken;
    a.label = "login laptop";
    a.share.ID = "login";
    a.share.Name = "Login bridge";
    srv_ = qvtest::TestBridge(dir_.path() / "bridge").accounts({a}).start();
    ASSERT_TRUE(srv_);
    env_.unsetEnv = {"QUORVEL_TOKEN", "QUORVEL_URL", "QUORVEL_PASSCODE"};
  }
  qvtest::RunResult q(const std::vector<std::string>& args, const qvtest::RunOptions& o,
                      const std::string& program = qvtest::clientPath()) {
    auto r = runProgram(program, args, o);
    EXPECT_EQ(r.out.find(kToken), std::string::npos) << "the token on stdout";
    EXPECT_EQ(r.err.find(kToken), std::string::npos) << "the token on stderr";
    return r;
  }
  qvtest::TempDir dir_;
  std::shared_ptr<devbridge::Server> srv_;
  qvtest::RunOptions env_;
};

// Under a profile whose name goes beyond Latin-1 (for the Windows build
// %APPDATA% of such a profile), login saves the file where it says, the
// saved login works, and logout takes the token off the disk; no folder of
// mangled bytes appears beside the profile.
TEST_F(LoginE2E, LoginAndLogoutUnderAProfileBeyondLatin1) {
  const std::string user = "José 名前 – Ωmega";
  fs::path users, file;
  std::string shown;
  std::optional<WineAppData> wine;
  if (qvtest::clientIsWindows()) {
    const char* prefix = std::getenv("WINEPREFIX");
    ASSERT_TRUE(prefix && *prefix) << "the Windows client runs in the prefix WINEPREFIX names";
    users = fs::path(prefix) / "drive_c" / "users";
    file = users / user / "AppData/Roaming/quorvel/config.json";
    shown = "C:\\users\\" + user + "\\AppData\\Roaming\\quorvel\\config.json";
    wine.emplace("C:\\users\\" + user + "\\AppData\\Roaming");
    ASSERT_TRUE(wine->ok);
  } else {
    users = dir_.path() / "home";
    env_.env["XDG_CONFIG_HOME"] = (users / user / ".config").string();
    file = users / user / ".config/quorvel/config.json";
    shown = file.string();
  }
  const auto before = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(users, ec)) names.push_back(e.path().filename());
    return names;
  }();

  auto r = q({"login", srv_->url() + "#" + kToken}, env_);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\ntoken saved in " + shown + kNext)) << r.out;
  EXPECT_EQ(readFile(file),
            "{\n  \"url\": \"" + srv_->url() + "\",\n  \"token\": \"" + kToken + "\"\n}");
  for (const auto& e : fs::directory_iterator(users)) {
    const std::string n = e.path().filename();
    EXPECT_TRUE(n == user || std::find(before.begin(), before.end(), n) != before.end())
        << "a stray folder: " << n;
  }
  r = q({"status"}, env_);
  EXPECT_EQ(r.exitCode, 0) << r.err;

  r = q({"logout"}, env_);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "token forgotten\n");
  EXPECT_FALSE(fs::exists(file)) << "logout left the token on disk";
  r = q({"status"}, env_);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: no token: run `quorvel login <token>` or set QUORVEL_TOKEN\n");
  if (qvtest::clientIsWindows()) fs::remove_all(users / user);
}

// A file that logout cannot remove is reported: the token is still there.
// (A folder in the file's place cannot be removed as a file, by root
// either.)
TEST_F(LoginE2E, LogoutReportsATokenItCouldNotRemove) {
  const std::string cfg = (dir_.path() / "cfg").string();
  env_.env["XDG_CONFIG_HOME"] = cfg;
  const auto where = qvtest::clientConfigFile(cfg);
  fs::remove_all(where.path);  // a Windows client's file is in the Wine prefix, shared
  fs::create_directories(where.path);
  writeFile(where.path + "/kept", "x");
  auto r = q({"logout"}, env_);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: the token is still saved: remove " + where.shown + ": "))
      << r.err;
  fs::remove_all(where.path);
  r = q({"logout"}, env_);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "token forgotten\n");
}

// Another user (root here) made the configuration folder first on shared
// storage, open to all, with a file naming their own bridge. The victim
// (an unprivileged user, through setpriv) gets an error naming the folder
// from every command that reads it, and the token never reaches that
// bridge: not the one in the environment, not the one given to login.
TEST_F(LoginE2E, AFolderAnotherUserMadeIsRefused) {
  if (qvtest::clientIsWindows()) GTEST_SKIP() << "owners are Linux users here";
  if (::geteuid() != 0) GTEST_SKIP() << "acting as two users needs root";
  qvtest::ScriptedServer attacker;
  std::atomic<int> seen{0};
  for (const char* m : {"GET", "POST", "PUT"})
    attacker.on(m, ".*", [&](const auto&, auto& res) {
      ++seen;
      res.status = 200;
      res.setContent("{}", "application/json");
    });
  attacker.start();

  const fs::path shared = dir_.path() / "shared space €";
  const fs::path folder = shared / "quorvel";
  fs::create_directories(folder);
  fs::permissions(shared, fs::perms::all);
  fs::permissions(folder, fs::perms::all);
  const std::string planted =
      "{\n  \"url\": \"" + attacker.url() + "\",\n  \"token\": \"qvb_attacker\"\n}";
  writeFile(folder / "config.json", planted);
  const std::string data = dir_.dir("data");
  writeFile(data + "/ファイル.txt", "victim's data");

  auto victim = env_;
  victim.env["XDG_CONFIG_HOME"] = shared.string();
  victim.env["HOME"] = dir_.str();
  victim.env["QUORVEL_TOKEN"] = kToken;
  const std::vector<std::string> asVictim = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                             qvtest::clientPath()};
  const std::vector<std::vector<std::string>> commands = {
      {"status"}, {"push", data}, {"login", kToken}};
  for (const auto& c : commands) {
    auto args = asVictim;
    args.insert(args.end(), c.begin(), c.end());
    auto r = q(args, victim, "setpriv");
    if (r.exitCode == 127) GTEST_SKIP() << "setpriv is missing";
    EXPECT_EQ(r.exitCode, 1) << c[0] << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("error: configuration not read: " + folder.string() +
                                  ": owned by another user"))
        << c[0] << ": " << r.err;
  }
  EXPECT_EQ(seen.load(), 0) << "requests reached the planted bridge";
  EXPECT_EQ(readFile(folder / "config.json"), planted);
}

}  // namespace
