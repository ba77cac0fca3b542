/*
 * Keeps one OpenSSL digest context per hasher, ready for input from construction on. Taking a
 * digest or resetting starts that context again with the shared algorithm, so one object can hash
 * many messages in turn. The one-shot helpers run a temporary hasher over a single buffer.
 */
#include "hash/sha256.h"

#include <cerrno>
#include <vector>

#include <openssl/evp.h>

namespace qv {
namespace {

// The algorithm, fetched once for the process: transfers make hashers by the
// thousand (one per small file), and OpenSSL's implicit fetch at every start
// and restart cost more than hashing a file of a few kilobytes.
const EVP_MD* sha256Md() {
  // The initializer runs once even when several threads make their first hasher together.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256Md(), nullptr);
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(const void* data, size_t n) {
  // Empty input, perhaps with a null pointer, never reaches OpenSSL.
  if (n > 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}

Sha256Digest Sha256::digest() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  // A finalised context accepts no more data until it is initialised again.
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256Md(), nullptr);
  return out;
}

std::string Sha256::hexDigest() {
  return toHex(digest());
}

std::string toHex(const Sha256Digest& d) {
  static const char* const kHex = "0123456789abcdef";
  std::string out(d.size() * 2, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    // High nibble first: byte 0xa7 becomes 'a', then '7'.
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

std::optional<Sha256Digest> fromHex(std::string_view hex) {
  if (!isLowerHexDigest(hex)) return std::nullopt;
  // Valid only for characters the check above lets through: "a7" gives 10 << 4 | 7 = 167.
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Sha256Digest out{};
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(value(hex[2 * i]) << 4 | value(hex[2 * i + 1]));
  return out;
}

void Sha256::reset() {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256Md(), nullptr);
}

std::string sha256Hex(const void* data, size_t n) {
  Sha256 h;
  h.update(data, n);
  return h.hexDigest();
}

std::string sha256Hex(std::string_view data) {
  return sha256Hex(data.data(), data.size());
}

bool isLowerHexDigest(std::string_view s) {
  // fromHex relies on this length when it indexes up to hex[63].
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace qv
