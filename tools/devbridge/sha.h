#pragma once
// Incremental SHA-256 (OpenSSL EVP) with the lower-case hex form that the
// bridge stores and answers.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"

struct evp_md_ctx_st;

namespace devbridge {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t n);
  // 64 lower-case hex characters; the object starts over afterwards.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

std::string sha256Hex(std::string_view data);
// Digest of a whole file, read in large chunks.
qv::Result<std::string> sha256File(const std::filesystem::path& p);

bool isLowerHexDigest(std::string_view s);

}  // namespace devbridge
