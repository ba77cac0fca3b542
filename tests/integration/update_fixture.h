#pragma once
// A bridge over https serving a builds folder with an older version than
// this build's, signed with a throwaway release key, and a stand-in
// executable in a folder of its own, for the in-process tests of update.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "commands/update.h"
#include "commands/update_check.h"
#include "commands/update_signature.h"
#include "devbridge/server.h"
#include "hash/sha256.h"
#include "support/capture_out.h"
#include "support/tempdir.h"
#include "support/test_bridge.h"
#include "support/tls_ca.h"

namespace qvtest {

// A throwaway key pair: the public half in PEM for the client, the private
// half to sign with.
class TestKey {
 public:
  // "ED25519", or another type to hand the client a key it must not take.
  explicit TestKey(const char* type = "ED25519") {
    k_.reset(std::string_view(type) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                            : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    if (!k_) return;
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k_.get());
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    pem_.assign(p, static_cast<size_t>(n));
    BIO_free(b);
  }
  const std::string& publicPem() const { return pem_; }
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(qv::kSignatureBytes, '\0');
    size_t len = sig.size();
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
      return "";
    sig.resize(len);
    return sig;
  }

 private:
  struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  std::unique_ptr<EVP_PKEY, PkeyFree> k_;
  std::string pem_;
};

class UpdateFixture : public ::testing::Test {
 protected:
  static constexpr const char* kOffered = "2000.01.01-0000000";
  static constexpr const char* kOriginal = "the executable as it was before the update\n";

  void SetUp() override {
    tls_ = makeTestCa(dir_.path() / "tls");
    ASSERT_FALSE(tls_.caCert.empty()) << "openssl could not make the test CA";
    if (const char* old = std::getenv("SSL_CERT_FILE")) oldCa_ = old;
    ::setenv("SSL_CERT_FILE", tls_.caCert.c_str(), 1);
    // A build of this machine, with its digest beside it.
    build_ = readFile("/bin/true");
    builds_ = dir_.path() / "builds";
    writeFile(builds_ / qv::assetName(), build_);
    const std::string digest = qv::sha256Hex(build_.data(), build_.size());
    writeFile(builds_ / (qv::assetName() + ".sha256"), digest + "\n");
    ASSERT_FALSE(key_.publicPem().empty());
    writeFile(builds_ / (qv::assetName() + ".sig"),
              key_.sign(qv::signedLine(qv::assetName(), digest)));
    srv_ = TestBridge(dir_.path() / "bridge").tls(tls_).builds(builds_, kOffered).start();
    ASSERT_TRUE(srv_);
    bin_ = dir_.path() / "bin";
    exe_ = bin_ / "quorvel";
    writeFile(exe_, kOriginal);
  }
  void TearDown() override {
    if (srv_) srv_->stop();
    if (oldCa_)
      ::setenv("SSL_CERT_FILE", oldCa_->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }
  // An update of exe_ from the bridge, trusting releaseKey (PEM; empty:
  // none, whatever key this build has).
  qv::Status update(qv::FileSystem& fs, const std::string& releaseKey) {
    qv::UpdateEnv env{fs, exe_.string(), {}, console_, releaseKey};
    return qv::runUpdate(srv_->url(), env);
  }
  // The same, trusting the key that signed the fixture's build.
  qv::Status update(qv::FileSystem& fs) { return update(fs, key_.publicPem()); }
  static std::set<std::string> namesIn(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      out.insert(e.path().filename().string());
    return out;
  }

  TempDir dir_;
  TestKey key_;
  TlsFiles tls_;
  std::optional<std::string> oldCa_;
  std::shared_ptr<devbridge::Server> srv_;
  std::string build_;
  std::filesystem::path builds_, bin_, exe_;
  CaptureOut console_;
};

}  // namespace qvtest
