/*
 * Converts text between UTF-8 and UTF-16, turns system error codes into errors with an errno
 * value, and brings paths into the prefixed absolute form. The conversions and the path expansion
 * call the system twice, first for the size and then to fill the buffer. Errors take their text
 * through narrow, and longPath relies on the strict widen to refuse a path that is not valid
 * UTF-8.
 */
#include "platform/win_text.h"

#include <cerrno>

#include <fmt/format.h>

namespace qv::win {
namespace {

// ERROR_DISK_QUOTA_EXCEEDED, which MinGW's headers do not name.
constexpr DWORD kDiskQuotaExceeded = 1295;

}  // namespace

bool widen(std::string_view utf8, std::wstring& out) {
  out.clear();
  // MultiByteToWideChar treats a length of 0 as an error, so empty text has to succeed here.
  if (utf8.empty()) return true;
  // The length is passed explicitly, so n counts no terminator: the two bytes of "é" give n = 1.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                    static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out.data(), n);
  return true;
}

// Invalid input and empty input both come back empty; a caller that must tell them apart needs the
// form that returns bool.
std::wstring widen(std::string_view utf8) {
  std::wstring w;
  (void)widen(utf8, w);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  // Flags of 0 make this direction lenient: an unpaired surrogate becomes U+FFFD instead of
  // failing the conversion.
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

int errnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kDiskQuotaExceeded:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOTSUP;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_CANT_ACCESS_FILE:
      return ELOOP;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    default:
      return EIO;
  }
}

Error winError(std::string_view what, DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer, which LocalFree releases once narrow has copied the text.
  // IGNORE_INSERTS leaves marks such as %1 as they are, since no arguments are given for them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0,
      nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  // The system's sentences end in ".\r\n"; ours go on after the colon.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = fmt::format("system error {}", code);
  return Error::local(fmt::format("{}: {}", what, text), errnoOf(code));
}

// Call it straight after the failed call: another system call in between may overwrite the
// thread's last error.
Error lastError(std::string_view what) {
  return winError(what, GetLastError());
}

bool longPath(const std::string& path, std::wstring& out) {
  std::wstring w;
  // An embedded NUL would end the path early at c_str() and name a different file.
  if (path.empty() || !widen(path, w) || w.find(L'\0') != std::wstring::npos) return false;
  for (wchar_t& c : w)
    if (c == L'/') c = L'\\';
  // A path that already has the prefix is passed on with only its slashes turned; "." and ".." in
  // it are not resolved.
  if (w.starts_with(LR"(\\?\)")) {
    out = std::move(w);
    return true;
  }
  // The first call counts the terminator and the second does not: "C:\a" gives 5, then 4. A second
  // result that is not smaller than the buffer means the path no longer fits, for instance because
  // the current folder changed in between.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return false;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return false;
  full.resize(n);
  if (full.starts_with(LR"(\\.\)")) {  // a device: no prefix can make it a file
    out = std::move(full);
    return true;
  }
  // Network paths lose their two leading backslashes: "\\srv\share" becomes "\\?\UNC\srv\share".
  if (full.starts_with(LR"(\\)"))
    out = LR"(\\?\UNC\)" + full.substr(2);
  else
    out = LR"(\\?\)" + full;
  return true;
}

}  // namespace qv::win
