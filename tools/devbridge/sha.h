#pragma once
// SHA-256 helpers of the bridge: whole texts, open files, digest syntax.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "core/error.h"

namespace devbridge {

// Incremental SHA-256 on OpenSSL's EVP, in the client's lower-case hex form,
// with the algorithm fetched once for the process: a batch makes hashers by
// the thousand, and OpenSSL's implicit fetch at every start (and restart)
// cost more than hashing a small file.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t n);
  // The digest of everything fed so far; the hasher then starts over.
  std::string hexDigest();

 private:
  EVP_MD_CTX* ctx_;
};

std::string sha256Hex(std::string_view data);
// Digest of what is left to read from an open file, read in large chunks;
// what names the file in errors.
qv::Result<std::string> sha256Fd(int fd, std::string_view what);

bool isLowerHexDigest(std::string_view s);

}  // namespace devbridge
