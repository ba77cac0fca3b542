#include <unistd.h>

#include <cstdlib>

#include "platform/trust.h"

namespace qv {

TrustStore trustStore() {
  TrustStore t;
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) t.caFile = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) t.caDir = d;
  if (!t.caFile.empty() || !t.caDir.empty()) return t;
  // A build that carries its own TLS library knows no distribution's
  // layout: the bundle is looked for where the common ones keep it
  // (Debian and Ubuntu, Fedora and RHEL, openSUSE, Alpine).
  for (const char* f : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                        "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    if (::access(f, R_OK) == 0) {
      t.caFile = f;
      break;
    }
  }
  return t;
}

}  // namespace qv
