#pragma once
// Release signatures. A client installs only what the release key it was
// built with signed, whatever the bridge serves; a client built without a
// key installs no update at all.
//
// A signature is the 64 raw bytes of an Ed25519 signature over the line
//
//   "<the build's SHA-256, 64 lower-case hex digits>  <asset name>\n"
//
// (two spaces, one newline: the line the release script writes to
// <asset>.sha256). The client builds that line itself from the bytes it
// downloaded and the name it asked for, so a signature made for one build,
// or for another system's asset, does not hold for any other.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv {

inline constexpr size_t kSignatureBytes = 64;

// The line a release signature covers.
std::string signedLine(std::string_view asset, std::string_view hexDigest);

// The Ed25519 public key, in PEM form, that this build trusts for updates:
// fixed when the program is built (QUORVEL_UPDATE_PUBKEY). Empty when the
// build trusts none (and so refuses every update).
std::string_view builtinReleaseKey();

// Checks `signature` over signedLine(asset, hexDigest) with the public key
// keyPem. The error tells the user what failed and that nothing is
// installed.
Status checkReleaseSignature(std::string_view keyPem, std::string_view asset,
                             std::string_view hexDigest, std::string_view signature);

}  // namespace qv
