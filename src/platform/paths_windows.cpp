/*
 * Finds the user's folders and the running program, as narrow text with "/" separators. The two
 * folder lookups try an environment variable first and ask the shell only when it is unset or
 * empty; if both fail, the result is empty. executablePath returns an error instead.
 */
#include <windows.h>
// shlobj.h needs windows.h first.
#include <shlobj.h>

#include <cstdlib>

#include "platform/paths.h"
#include "platform/win_text.h"

namespace qv {
namespace {

// A known folder's path with "/" separators, as the program joins them.
std::optional<std::string> knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::optional<std::string> out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p)) && p != nullptr &&
      p[0] != L'\0') {
    std::string s = win::narrow(p);
    for (char& c : s)
      if (c == '\\') c = '/';
    out = std::move(s);
  }
  // Needed after a failed call too; a null pointer is ignored.
  CoTaskMemFree(p);
  return out;
}

std::optional<std::string> fromEnv(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  if (v == nullptr || v[0] == L'\0') return std::nullopt;
  std::string s = win::narrow(v);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

}  // namespace

// The roaming application data folder (%AppData%): where Windows programs
// keep a user's settings.
std::optional<std::string> userConfigDir() {
  if (auto env = fromEnv(L"APPDATA")) return env;
  return knownFolder(FOLDERID_RoamingAppData);
}

std::optional<std::string> userHomeDir() {
  if (auto env = fromEnv(L"USERPROFILE")) return env;
  return knownFolder(FOLDERID_Profile);
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return err(win::lastError("cannot find the running executable"));
    // A path that does not fit returns the full buffer size, so only a smaller n is a whole path,
    // counted without its terminator. Otherwise 260 characters grow to 520 and the call is
    // repeated.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::string s = win::narrow(buf);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

}  // namespace qv
