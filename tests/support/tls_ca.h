#pragma once
// A throwaway certificate authority and a server certificate for 127.0.0.1
// and localhost, made with the openssl command in a folder of the test's.
#include <filesystem>
#include <string>

namespace qvtest {

// A name that is no loopback name, also in the server certificate: a test
// gives a server on 127.0.0.1 this name (HttpOptions::connectTo) to reach it
// as a bridge elsewhere would be reached, through a proxy for one.
inline constexpr const char* kPublicTestHost = "bridge.quorvel.test";

struct TlsFiles {
  std::string caCert;      // trust this through SSL_CERT_FILE
  std::string serverCert;  // the server's chain
  std::string serverKey;
};

// Makes the files under dir; an empty caCert when openssl failed.
TlsFiles makeTestCa(const std::filesystem::path& dir);

}  // namespace qvtest
