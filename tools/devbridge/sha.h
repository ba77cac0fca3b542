#pragma once
// SHA-256 helpers of the bridge: whole texts, open files, digest syntax.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sha256.h"

namespace devbridge {

// The client's hasher: lower-case hex digests, one algorithm fetch per process.
using Sha256 = qv::Sha256;

std::string sha256Hex(std::string_view data);
// Digest of what is left to read from an open file, read in large chunks;
// what names the file in errors.
qv::Result<std::string> sha256Fd(int fd, std::string_view what);

bool isLowerHexDigest(std::string_view s);

}  // namespace devbridge
