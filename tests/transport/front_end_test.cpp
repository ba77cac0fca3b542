// nginx as the TLS front end of the bridge: what the client negotiates,
// how it frames and encodes its requests there, and that a certificate it
// cannot trust stops it before any request is made.
#include <fmt/format.h>

#include "transport/transport_fixture.h"

namespace transport {
namespace {

// The large files of a mixed set go up as parts; this is their size.
int64_t largeBytes(const std::map<std::string, std::string>& set) {
  int64_t n = 0;
  for (const auto& [rel, bytes] : set)
    if (rel.starts_with("large/")) n += static_cast<int64_t>(bytes.size());
  return n;
}

TEST_F(TransportTest, TlsFrontEndCarriesPushAndPull) {
  const int h2 = nginx->addSite(bridgeSite(true));
  const int h1 = nginx->addSite(bridgeSite(false));
  startNginx();
  struct Case {
    const char* name;
    int port;
    const char* protocol;  // what ALPN settles on
  } cases[] = {{"offered http2", h2, "HTTP/2.0"}, {"http1 only", h1, "HTTP/1.1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pushAndPull(fmt::format("https://127.0.0.1:{}", c.port), c.name);
    const auto lines = onPort(nginx->requests(), c.port);
    ASSERT_FALSE(lines.empty());
    int ranged = 0, batches = 0, gzipped = 0;
    int64_t partBytes = 0;
    for (const auto& l : lines) {
      SCOPED_TRACE(l.method + " " + l.uri);
      EXPECT_EQ(l.protocol, c.protocol);
      EXPECT_LT(l.status, 400);
      EXPECT_TRUE(l.authorization);
      EXPECT_TRUE(l.passcode);
      if (!l.range.empty()) {
        // A ranged answer is the file's own bytes at those offsets: never
        // asked for, nor answered, in gzip.
        ++ranged;
        EXPECT_EQ(l.status, 206);
        EXPECT_EQ(l.acceptEncoding, "");
        EXPECT_EQ(l.contentEncoding, "");
      } else {
        EXPECT_NE(l.acceptEncoding.find("gzip"), std::string::npos);
      }
      if (l.uri == "/api/share" || l.uri == "/api/plan" || l.uri.starts_with("/api/manifest?")) {
        // JSON answers came compressed and were read (the commands
        // worked with them).
        ++gzipped;
        EXPECT_EQ(l.contentEncoding, "gzip");
      }
      if (l.uri == "/api/upload/batch") {
        // Streamed as it is made: no length known up front.
        ++batches;
        EXPECT_EQ(l.contentLength, "");
        EXPECT_EQ(l.transferEncoding, c.protocol == std::string("HTTP/1.1") ? "chunked" : "");
      }
      if (l.method == "PUT") {
        ASSERT_FALSE(l.contentLength.empty());
        partBytes += std::stoll(l.contentLength);
      }
    }
    // 3 x 256 KiB + 12345 bytes and 512 KiB: four parts and two.
    EXPECT_EQ(ranged, 6);
    EXPECT_EQ(partBytes, largeBytes(mixedSet(0)));  // the large files' sizes do not vary
    EXPECT_GE(batches, 2);
    EXPECT_GE(gzipped, 3);
  }
  // Bodies went through as they came, never parked in nginx's temp files.
  EXPECT_EQ(nginx->errorLog().find("buffered to a temporary file"), std::string::npos);
}

TEST_F(TransportTest, UntrustedCertificatesStopTheClientBeforeAnyRequest) {
  const int good = nginx->addSite(bridgeSite());
  NginxSite elsewhere = bridgeSite();
  elsewhere.host = "127.0.0.2";  // the certificate names 127.0.0.1 and localhost only
  const int misnamed = nginx->addSite(elsewhere);
  startNginx();
  const qvtest::TlsFiles stranger = qvtest::makeTestCa(dir.path() / "stranger");
  ASSERT_FALSE(stranger.caCert.empty());
  const fs::path local = dir.path() / "local" / "refused";
  writeTree(local, {{"a.txt", "a\n"}});

  struct Case {
    const char* name;
    std::string url;
    std::string trust;
    const char* says;
  } cases[] = {
      {"certificate of another CA", fmt::format("https://127.0.0.1:{}", good), stranger.caCert,
       "certificate"},
      {"certificate for another name", fmt::format("https://127.0.0.2:{}", misnamed), tls.caCert,
       "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv trust("SSL_CERT_FILE", c.trust);
    for (const char* command : {"push", "pull"}) {
      SCOPED_TRACE(command);
      auto st = command == std::string("push")
                    ? push(c.url, {local.string()})
                    : pull(c.url, {(dir.path() / "pulled-refused").string()});
      ASSERT_FALSE(st);
      const std::string& m = st.error().message();
      EXPECT_NE(m.find(c.url + "/api/share"), std::string::npos) << m;
      EXPECT_NE(m.find("certificate"), std::string::npos) << m;
      EXPECT_NE(m.find(c.says), std::string::npos) << m;
      EXPECT_EQ(m.find(kToken), std::string::npos);
      EXPECT_EQ(m.find(kPasscode), std::string::npos);
    }
  }
  EXPECT_TRUE(nginx->requests().empty());
  EXPECT_EQ(bridgeRequests(), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "pulled-refused"));

  // The same front end with the right CA and name does take the push.
  auto st = push(fmt::format("https://127.0.0.1:{}", good), {local.string()});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(nginx->requests().empty());
}

}  // namespace
}  // namespace transport
