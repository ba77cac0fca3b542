#include <cstdlib>

#include "platform/trust.h"

namespace qv {

TrustStore trustStore() {
  TrustStore t;
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) t.caFile = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) t.caDir = d;
  // The Windows certificate store, where a company's own CA is installed by
  // its administrators, unless the user named certificates of their own.
  t.native = t.caFile.empty() && t.caDir.empty();
  return t;
}

}  // namespace qv
