#pragma once
// What this system's folders can hold as names. A pull writes files under
// names the bridge chose: a name the system cannot hold fails that file
// with a clear reason, and two names it takes for one (names that differ
// only in case, on Windows) are one local file.
#include <string>
#include <string_view>

namespace qv {

// Why the "/"-separated relative path rel cannot be a file's path here, or
// null when it can (always null on Linux, whose file systems hold any name
// but "/" and NUL).
const char* localNameProblem(std::string_view rel);

// True where names that differ only in case name one file.
bool namesFoldCase();

// name in the case this system compares names in (on Linux, unchanged).
std::string foldCase(std::string_view name);

}  // namespace qv
