// The configuration on Windows: under a profile whose name goes beyond the
// ANSI code page it is found, saved, read and removed through the UTF-16
// calls, with no folder of mangled bytes beside it; and, as on POSIX, a
// file or folder that others may write to is not trusted.
#include <windows.h>
// aclapi.h and sddl.h need windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/config.h"
#include "commands/commands.h"
#include "platform/fs.h"
#include "platform/shown_path.h"
#include "platform/win_text.h"
#include "support/tempdir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Sets a variable in the process's UTF-16 environment block while it
// lives, and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::string& utf8) : name_(name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
      old_.resize(n);
      old_.resize(GetEnvironmentVariableW(name, old_.data(), n));
      had_ = true;
    }
    SetEnvironmentVariableW(name, win::widen(utf8).c_str());
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const wchar_t* name_;
  std::wstring old_;
  bool had_ = false;
};

bool exists(const std::string& utf8) {
  return GetFileAttributesW(win::widen(utf8).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The names in a folder, as UTF-8.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.push_back(win::narrow(e.path().filename().wstring()));
  return out;
}

// A profile folder named beyond code page 1252 (CJK, Greek, an en dash)
// under a fresh temp folder, as %APPDATA%.
class WindowsConfigProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fs::path(win::widen(appData_)));
    for (const wchar_t* v : {L"QUORVEL_URL", L"QUORVEL_TOKEN", L"QUORVEL_PASSCODE"})
      SetEnvironmentVariableW(v, nullptr);
  }
  const std::string profile_ = "José 名前 – Ωmega";
  qvtest::TempDir t_;
  const std::string appData_ = t_.str(profile_ + "/AppData/Roaming");
  ScopedEnv env_{L"APPDATA", appData_};
  const std::string path_ = appData_ + "/quorvel/config.json";
};

TEST_F(WindowsConfigProfile, LoginAndLogoutUnderTheProfile) {
  EXPECT_EQ(configPath(), path_);
  ASSERT_TRUE(saveConfig(localFileSystem(), "https://bridge.example", "qvb_profile_token", ""));
  EXPECT_TRUE(exists(path_));
  EXPECT_EQ(namesIn(t_.path()), std::vector<std::string>{profile_}) << "a stray folder was made";
  EXPECT_EQ(namesIn(fs::path(win::widen(appData_ + "/quorvel"))),
            std::vector<std::string>{"config.json"});
  Result<Config> c = loadConfig();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->URL, "https://bridge.example");
  EXPECT_EQ(c->Token, "qvb_profile_token");

  ASSERT_TRUE(cmdLogout({}, {}));
  EXPECT_FALSE(exists(path_)) << "logout left the token on disk";
  c = loadConfig();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Token, "");
  EXPECT_TRUE(cmdLogout({}, {})) << "no file is no error";

  // A file that cannot be removed (held open by a program that does not
  // share deletion) is reported, not called forgotten.
  ASSERT_TRUE(saveConfig(localFileSystem(), "https://bridge.example", "qvb_profile_token", ""));
  HANDLE h = CreateFileW(win::widen(path_).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Status s = cmdLogout({}, {});
  CloseHandle(h);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("the token is still saved: remove " +
                                              shownPath(path_) + ": "))
      << s.error().message();
  EXPECT_EQ(s.error().message().find("qvb_"), std::string::npos);
  EXPECT_TRUE(exists(path_));
}

// Gives Everyone the right to write to path (an ACL of this user's full
// access and Everyone's write); false when the system keeps no such ACL.
bool letEveryoneWrite(const std::string& path) {
  HANDLE tok = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) return false;
  char buf[256];
  DWORD n = sizeof buf;
  const bool got = GetTokenInformation(tok, TokenUser, buf, n, &n);
  CloseHandle(tok);
  LPWSTR me = nullptr;
  if (!got || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &me))
    return false;
  const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(me) + L")(A;;FW;;;WD)";
  LocalFree(me);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr))
    return false;
  PACL acl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted);
  std::wstring w = win::widen(path);
  const DWORD set = SetNamedSecurityInfoW(
      w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, acl, nullptr);
  LocalFree(sd);
  if (set != ERROR_SUCCESS) return false;
  // Read back: the ACL must now hold Everyone's write.
  PACL now = nullptr;
  PSECURITY_DESCRIPTOR nowSd = nullptr;
  if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &now, nullptr, &nowSd) != ERROR_SUCCESS)
    return false;
  bool everyone = false;
  for (DWORD i = 0; now != nullptr && i < now->AceCount; ++i) {
    void* p = nullptr;
    if (!GetAce(now, i, &p)) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(p);
    if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
        IsWellKnownSid(&ace->SidStart, WinWorldSid) && (ace->Mask & FILE_WRITE_DATA))
      everyone = true;
  }
  LocalFree(nowSd);
  return everyone;
}

TEST_F(WindowsConfigProfile, AFileOrFolderOthersMayWriteIsNotTrusted) {
  const std::string folder = appData_ + "/quorvel";
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {{"the file", path_}, {"the folder", folder}};
  for (const auto& c : cases) {
    ASSERT_TRUE(saveConfig(localFileSystem(), "https://bridge.example", "qvb_profile_token", ""));
    ASSERT_TRUE(loadConfig()) << c.name;
    if (!letEveryoneWrite(c.target)) {
      std::printf("[ NOTE ] %s: this system keeps no ACL that lets Everyone write; not checked\n",
                  c.name);
      continue;
    }
    Result<Config> got = loadConfig();
    ASSERT_FALSE(got) << c.name << ": read, token " << (got->Token.empty() ? "empty" : "set");
    EXPECT_TRUE(got.error().message().starts_with("configuration not read: " + c.target +
                                                  ": other users may write to it; "))
        << c.name << ": " << got.error().message();
    // Logging in again makes the folder the user's alone and writes a
    // fresh owner-only file.
    ASSERT_TRUE(saveConfig(localFileSystem(), "https://bridge.example", "qvb_profile_token", ""))
        << c.name;
    got = loadConfig();
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Token, "qvb_profile_token") << c.name;
  }
}

}  // namespace
}  // namespace qv
