#pragma once
// Text and errors at the edge of the Windows API: UTF-8 inside the program,
// UTF-16 in every call, and the system's error codes told as errno values
// (callers tell a missing file from a refused one by errno, as on POSIX)
// with the system's own words in the message.
#include <windows.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::win {

// UTF-8 to UTF-16; invalid UTF-8 gives an empty result and false.
bool widen(std::string_view utf8, std::wstring& out);
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The errno value closest to a system error code (EIO for the rest).
int errnoOf(DWORD code);
// "<what>: <the system's message>", of kind local, with errnoOf(code).
Error winError(std::string_view what, DWORD code);
// As winError, with GetLastError().
Error lastError(std::string_view what);

// The path in the form every call takes: absolute, "\"-separated, and with
// the "\\?\" prefix that lifts the 260-character limit. Relative paths are
// made absolute against the current folder first (GetFullPathNameW, which
// also cleans "." and ".." lexically, as the prefix form no longer would).
bool longPath(const std::string& path, std::wstring& out);

}  // namespace qv::win
