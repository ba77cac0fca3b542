/*
 * Writes an extension file, then has openssl make a CA, a server key with its signing request, and
 * a server certificate signed by that CA.
 */
#include "support/tls_ca.h"

#include <cstdlib>
#include <fstream>

namespace qvtest {

TlsFiles makeTestCa(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto p = [&](const char* name) { return (dir / name).string(); };
  {
    // The inner block closes the stream, so the file is complete on disk before openssl reads it.
    std::ofstream ext(p("ext.cnf"));
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:" << kPublicTestHost
        << "\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n";
  }
  std::string q = " 2>>" + p("openssl.log");
  // The commands are chained with &&, so the first one that fails skips the rest and makes
  // system() return nonzero.
  std::string cmds =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=qvtest-ca -keyout " +
      p("ca.key") + " -out " + p("ca.pem") + q + " && openssl req -newkey rsa:2048 -nodes -subj " +
      "/CN=127.0.0.1 -keyout " + p("server.key") + " -out " + p("server.csr") + q +
      " && openssl x509 -req -in " + p("server.csr") + " -CA " + p("ca.pem") + " -CAkey " +
      p("ca.key") + " -CAcreateserial -days 2 -extfile " + p("ext.cnf") + " -out " +
      p("server.pem") + q;
  if (std::system(cmds.c_str()) != 0) return {};
  return {p("ca.pem"), p("server.pem"), p("server.key")};
}

}  // namespace qvtest
