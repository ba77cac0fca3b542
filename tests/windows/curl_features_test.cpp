// The Windows libcurl signs in to a company's proxy with the user's logon:
// Negotiate and NTLM through SSPI. A build of the libraries without them
// would leave such a proxy answering 407 to every request.
#include <curl/curl.h>

#include <gtest/gtest.h>

namespace {

TEST(WindowsCurl, ProxyAuthenticationThroughSspi) {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(v, nullptr);
  struct Feature {
    const char* name;
    int bit;
  } features[] = {
      {"SSPI", CURL_VERSION_SSPI},
      {"SPNEGO (Negotiate)", CURL_VERSION_SPNEGO},
      {"NTLM", CURL_VERSION_NTLM},
      {"Kerberos", CURL_VERSION_KERBEROS5},
  };
  for (const auto& f : features)
    EXPECT_NE(v->features & f.bit, 0) << f.name << " is not in libcurl " << v->version;
}

}  // namespace
