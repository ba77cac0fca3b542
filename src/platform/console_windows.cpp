#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>

#include "platform/console.h"
#include "platform/win_text.h"

namespace qv {

void prepareConsole() {
  // The bytes written are the program's, as on other systems: no "\r"
  // before each "\n" (scripts read the JSON lines; consoles need none).
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    // Only a console has a mode; redirected output keeps its bytes as they are.
    if (h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode))
      SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_PROCESSED_OUTPUT);
  }
}

void hideInCommandLine(std::string_view secret) {
  if (secret.size() < 4) return;
  // The command line other processes read is the one this process keeps
  // (GetCommandLineW's buffer); the narrow copy the C runtime made is ours
  // alone. A secret is ASCII here (tokens are), and is compared as such.
  const std::wstring w = win::widen(secret);
  wchar_t* line = GetCommandLineW();
  if (line == nullptr || w.empty()) return;
  const size_t n = wcslen(line);
  for (size_t at = 0; at + w.size() <= n;) {
    if (wmemcmp(line + at, w.data(), w.size()) == 0) {
      wmemset(line + at, L'*', w.size());
      at += w.size();
    } else {
      ++at;
    }
  }
}

std::vector<std::string> commandArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (w == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(win::narrow(w[i]));
  LocalFree(w);
  return out;
}

}  // namespace qv
