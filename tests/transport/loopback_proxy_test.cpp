// A bridge on this machine is reached directly, whatever proxy the
// environment names: plain http is allowed to a loopback bridge only because
// its bytes, the bearer token among them, never leave the machine, and a
// proxy would carry them off in clear text. The proxy is a real one
// (tinyproxy), so what it saw is what it logged.
#include <fmt/format.h>

#include "transport/transport_fixture.h"

namespace transport {
namespace {

TEST_F(TransportTest, LoopbackBridgeIsNeverReachedThroughAProxy) {
  const int port = nginx->addSite(bridgeSite());
  startNginx();
  qvtest::Tinyproxy proxy(dir.path() / "proxy");
  auto started = proxy.start();
  ASSERT_TRUE(started) << started.error().message();
  const std::string plain = srv->url();  // the bridge itself, plain http on 127.0.0.1
  ASSERT_TRUE(plain.starts_with("http://127.0.0.1:")) << plain;
  const std::string plainLocalhost = "http://localhost:" + std::to_string(srv->port());
  const std::string tls = fmt::format("https://127.0.0.1:{}", port);

  // A control first: a name that is no loopback one goes to the proxy (it
  // cannot resolve the test's made-up name, so the request fails there),
  // which shows the proxy's log tells what it was sent.
  {
    ScopedEnv viaProxy("http_proxy", proxy.url());
    qv::HttpOptions o;
    o.connectTo = {
        fmt::format("{}:{}:127.0.0.1:{}", qvtest::kPublicTestHost, srv->port(), srv->port())};
    qv::HttpClient http(o);
    qv::HttpRequest rq;
    rq.url = fmt::format("http://{}:{}/api/share", qvtest::kPublicTestHost, srv->port());
    (void)http.send({}, std::move(rq));
    ASSERT_EQ(proxy.requests().size(), 1u) << "the proxy's log is not read as expected";
  }

  struct Case {
    const char* name;
    const char* proxyVar;
    std::string url;
    bool transfer;  // a push and a pull too, not only the share request
  } cases[] = {
      {"http_proxy, plain http to 127.0.0.1", "http_proxy", plain, true},
      {"all_proxy, plain http to localhost", "all_proxy", plainLocalhost, false},
      {"ALL_PROXY, plain http to 127.0.0.1", "ALL_PROXY", plain, false},
      {"https_proxy, https to 127.0.0.1", "https_proxy", tls, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = proxy.requests().size();
    const size_t answeredBefore = bridgeRequests();
    {
      ScopedEnv viaProxy(c.proxyVar, proxy.url());
      auto sh = client(c.url)->share({});
      ASSERT_TRUE(sh) << sh.error().message();
      if (c.transfer) {
        pushAndPull(c.url, fmt::format("t{}", &c - cases));
        if (HasFatalFailure()) return;
      }
    }
    auto seen = proxy.requests();
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_TRUE(seen.empty()) << seen.size() << " requests went to the proxy, first "
                              << seen.front();
    EXPECT_GT(bridgeRequests(), answeredBefore) << "the bridge answered them itself";
  }
}

}  // namespace
}  // namespace transport
