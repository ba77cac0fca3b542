#pragma once
// Checks that a downloaded build is an executable for the system it is to
// run on, before it takes the running program's place.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/fs.h"

namespace qv {

// "quorvel-<os>-<arch>", with ".exe" for windows.
std::string assetName(std::string_view os, std::string_view arch);
// The asset of this build's system and processor.
std::string assetName();

// How much of a download the check reads. The headers it looks at sit at
// the start of any executable a linker writes; a PE header's offset past
// this is refused rather than chased through the file.
inline constexpr size_t kExecutableHeadBytes = 4096;

// Whether `head`, the first bytes of a file (the whole file when it is
// shorter than kExecutableHeadBytes), begins an executable for `os` and
// `arch` as buildOs() and buildArch() name them: ELF for linux, PE for
// windows, Mach-O for darwin. The error says what was expected and what
// the bytes are.
Status checkExecutableHeader(std::string_view os, std::string_view arch, std::string_view head);

// The same for the file at path on fs, for this build's system.
Status checkExecutable(FileSystem& fs, const std::string& path);

}  // namespace qv
