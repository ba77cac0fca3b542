#pragma once
// Where a TLS peer's certificate chain is checked: the certificates the
// user names in SSL_CERT_FILE and SSL_CERT_DIR come first, as with the
// usual TLS tools; else the system's own store.
#include <string>

namespace qv {

struct TrustStore {
  std::string caFile;   // a bundle of certificates; empty: none named
  std::string caDir;    // a folder of hashed certificates; empty: none named
  bool native = false;  // the operating system's store (Windows)
};

TrustStore trustStore();

}  // namespace qv
