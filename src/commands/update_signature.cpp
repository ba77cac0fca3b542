#include "commands/update_signature.h"

#include <memory>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace qv {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The Ed25519 key of keyPem; null for anything else.
Pkey readKey(std::string_view keyPem) {
  BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  if (!bio) return nullptr;
  Pkey k(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (k && EVP_PKEY_get_id(k.get()) != EVP_PKEY_ED25519) k.reset();
  return k;
}

bool verifies(EVP_PKEY* key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself: no digest is named, and the whole
  // message goes in one call.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

std::string signedLine(std::string_view asset, std::string_view hexDigest) {
  return fmt::format("{}  {}\n", hexDigest, asset);
}

Status checkReleaseSignature(std::string_view keyPem, std::string_view asset,
                             std::string_view hexDigest, std::string_view signature) {
  Pkey key = readKey(keyPem);
  bool ok = false;
  if (key && signature.size() == kSignatureBytes)
    ok = verifies(key.get(), signedLine(asset, hexDigest), signature);
  // A failed parse or check leaves its reasons queued on this thread, where
  // the next TLS call would find them and take them for its own.
  ERR_clear_error();
  if (!key)
    return errf(
        "the release key of this build is not an Ed25519 public key: refusing to install {}",
        asset);
  if (signature.size() != kSignatureBytes)
    return errf(
        "the signature of {} is malformed ({} bytes where an Ed25519 signature has {}): "
        "refusing to install it",
        asset, signature.size(), kSignatureBytes);
  if (!ok)
    return errf(
        "the download of {} does not carry a valid signature of this build's release key: "
        "refusing to install it",
        asset);
  return {};
}

}  // namespace qv
