#pragma once
// Checks that a downloaded file is an executable for this machine.
#include <string>

#include "core/error.h"
#include "platform/fs.h"

namespace qv {

// "quorvel-<os>-<arch>" (".exe" on Windows).
std::string assetName();

// On Linux: an ELF file on fs of this build's class, byte order and machine.
Status checkExecutable(FileSystem& fs, const std::string& path);

}  // namespace qv
