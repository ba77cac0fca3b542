#pragma once
// Incremental SHA-256 on OpenSSL's EVP (which uses the CPU's SHA extensions).
// Digests are written as 64 lower-case hexadecimal characters; kept in
// numbers (one per part of a large file), they are 32 raw bytes.
//
// This is the digest every caller can use. Beside it in this folder stand
// the two CPU-specific ones (sha256_twin.h, sha256_lanes.h): x86-64 code
// that a caller asks for and, where the CPU lacks it, falls back to this.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t n);
  // The digest of everything fed so far; the hasher then starts over.
  std::string hexDigest();
  // The same, as raw bytes.
  Sha256Digest digest();
  // Drops what was fed so far.
  void reset();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// The 64 lower-case hexadecimal characters of a raw digest.
std::string toHex(const Sha256Digest& d);
// The raw digest of 64 lower-case hexadecimal characters; none for any
// other text (an upper-case digest included).
std::optional<Sha256Digest> fromHex(std::string_view hex);

std::string sha256Hex(const void* data, size_t n);
std::string sha256Hex(std::string_view data);

// 64 lower-case hexadecimal characters: the only form a digest is written
// in (an upper-case digest does not compare equal).
bool isLowerHexDigest(std::string_view s);

}  // namespace qv
