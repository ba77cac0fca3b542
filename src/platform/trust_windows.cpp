#include <cstdlib>

#include "platform/trust.h"
#include "platform/win_text.h"

namespace qv {
namespace {

// In UTF-8 from the UTF-16 environment: std::getenv gives the ANSI code
// page's bytes (a '?' for what it cannot hold). OpenSSL opens a UTF-8 file
// name through the system's UTF-16 call.
std::string fromEnv(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v != nullptr ? win::narrow(v) : std::string();
}

}  // namespace

TrustStore trustStore() {
  TrustStore t;
  t.caFile = fromEnv(L"SSL_CERT_FILE");
  t.caDir = fromEnv(L"SSL_CERT_DIR");
  // The Windows certificate store, where a company's own CA is installed by
  // its administrators, unless the user named certificates of their own.
  t.native = t.caFile.empty() && t.caDir.empty();
  return t;
}

}  // namespace qv
