/*
 * Checks a relative path for names Windows cannot hold and folds names to one case.
 * localNameProblem walks the elements from left to right and returns the first reason
 * elementProblem finds, a static string the caller must not free. foldCase maps names that differ
 * only in case to the same text, so a caller can compare its results directly.
 */
#include <windows.h>

#include "platform/local_names.h"
#include "platform/win_text.h"

namespace qv {
namespace {

bool isDeviceName(std::string_view n) {
  // Cuts at the first dot: "nul.tar.gz" leaves "nul", still a device name.
  std::string_view stem = n.substr(0, n.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string u(stem);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL" || u == "CONIN$" || u == "CONOUT$")
    return true;
  return u.size() == 4 && (u.starts_with("COM") || u.starts_with("LPT")) && u[3] >= '1' &&
         u[3] <= '9';
}

const char* elementProblem(std::string_view n) {
  // Unsigned, so that bytes of 128 and up, as in UTF-8 text, do not count as below 32.
  for (unsigned char c : n) {
    if (c < 32) return "a name holds a control character, which Windows cannot hold";
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '\\':
      case '|':
      case '?':
      case '*':
        return "a name holds one of <>:\"\\|?*, which Windows cannot hold";
      default:
        break;
    }
  }
  // This refuses "." and ".." as elements too.
  if (!n.empty() && (n.back() == '.' || n.back() == ' '))
    return "a name ends in a dot or a space, which Windows cannot hold";
  if (isDeviceName(n))
    return "a name is a device name of Windows (CON, PRN, AUX, NUL, COM1-9, LPT1-9)";
  return nullptr;
}

}  // namespace

const char* localNameProblem(std::string_view rel) {
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const std::string_view el = rel.substr(start, slash == rel.npos ? rel.npos : slash - start);
    if (const char* p = elementProblem(el)) return p;
    if (slash == rel.npos) return nullptr;
    start = slash + 1;
  }
}

bool namesFoldCase() {
  return true;
}

// Upper case by the system's own table, as NTFS compares names.
std::string foldCase(std::string_view name) {
  std::wstring w = win::widen(name);
  if (!w.empty()) CharUpperBuffW(w.data(), static_cast<DWORD>(w.size()));
  return win::narrow(w);
}

}  // namespace qv
