#pragma once
// SHA-256 helpers of the bridge: whole texts, whole files, digest syntax.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/sha256.h"

namespace devbridge {

// The product's incremental hasher; the bridge stores and answers the same
// lower-case hex form.
using Sha256 = qv::Sha256;

std::string sha256Hex(std::string_view data);
// Digest of a whole file, read in large chunks.
qv::Result<std::string> sha256File(const std::filesystem::path& p);

bool isLowerHexDigest(std::string_view s);

}  // namespace devbridge
