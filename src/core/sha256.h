#pragma once
// Incremental SHA-256 on OpenSSL's EVP (which uses the CPU's SHA extensions).
// Digests are always 64 lower-case hexadecimal characters.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t n);
  // The digest of everything fed so far; the hasher then starts over.
  std::string hexDigest();
  // Drops what was fed so far.
  void reset();

 private:
  void* ctx_;  // EVP_MD_CTX
};

std::string sha256Hex(const void* data, size_t n);
std::string sha256Hex(std::string_view data);

// The digest of what is left to read from an open file descriptor, read in
// large pieces; `what` names the file in errors.
Result<std::string> sha256Fd(int fd, std::string_view what);

// 64 lower-case hexadecimal characters: the only form a digest is written
// in (an upper-case digest does not compare equal).
bool isLowerHexDigest(std::string_view s);

}  // namespace qv
