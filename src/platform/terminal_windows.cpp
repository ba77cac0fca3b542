#include <windows.h>

#include <cstdio>

#include "platform/terminal.h"
#include "platform/win_text.h"

namespace qv {

std::optional<std::string> readSecretLine() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  const bool console = in != INVALID_HANDLE_VALUE && in != nullptr && GetConsoleMode(in, &saved);
  if (console) {
    // Typed text is not shown; the line is still edited and ended by Enter.
    SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT |
                           ENABLE_PROCESSED_INPUT);
    std::wstring line;
    bool any = false;
    for (;;) {
      wchar_t c;
      DWORD n = 0;
      if (!ReadConsoleW(in, &c, 1, &n, nullptr) || n == 0) break;
      any = true;
      if (c == L'\n') break;
      line.push_back(c);
    }
    SetConsoleMode(in, saved);
    std::fputs("\n", stderr);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    if (!any) return std::nullopt;
    return win::narrow(line);
  }
  // Not a console: a pipe or a file, read byte by byte so that nothing
  // beyond the line is consumed.
  std::string line;
  bool any = false;
  for (;;) {
    char c;
    DWORD n = 0;
    if (!ReadFile(in, &c, 1, &n, nullptr) || n == 0) break;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!any) return std::nullopt;
  return line;
}

}  // namespace qv
