// A forward proxy between the client and the front end: for a bridge that is
// not on this machine, https_proxy or HTTPS_PROXY sends every request
// through a CONNECT tunnel, and no_proxy (or NO_PROXY) naming the bridge's
// host goes around it. (The front end runs on 127.0.0.1 all the same: the
// client knows it by a name that is not a loopback one and connects to
// 127.0.0.1 under it, and the tunnel goes there.)
#include <fmt/format.h>

#include "transport/transport_fixture.h"

namespace transport {
namespace {

TEST_F(TransportTest, ForwardProxyTunnelsPushAndPullUnlessBypassed) {
  const int port = nginx->addSite(bridgeSite());
  startNginx();
  qvtest::Tinyproxy proxy(dir.path() / "proxy");
  auto started = proxy.start();
  ASSERT_TRUE(started) << started.error().message();
  const std::string url = publicUrl(port);
  const std::string target = fmt::format("127.0.0.1:{}", port);

  struct Case {
    const char* name;
    const char* proxyVar;
    const char* noProxyVar;  // null: not set
    const char* noProxy;
    bool tunnelled;
  } cases[] = {
      {"https_proxy", "https_proxy", nullptr, nullptr, true},
      {"HTTPS_PROXY", "HTTPS_PROXY", nullptr, nullptr, true},
      {"no_proxy names the host", "https_proxy", "no_proxy", "example.org,bridge.quorvel.test",
       false},
      {"NO_PROXY names the host", "HTTPS_PROXY", "NO_PROXY", "bridge.quorvel.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t tunnelsBefore = proxy.tunnels().size();
    const size_t linesBefore = nginx->requests().size();
    {
      ScopedEnv viaProxy(c.proxyVar, proxy.url());
      std::optional<ScopedEnv> bypass;
      if (c.noProxyVar) bypass.emplace(c.noProxyVar, c.noProxy);
      pushAndPull(url, c.name);
      if (HasFatalFailure()) return;
    }
    auto tunnels = proxy.tunnels();
    tunnels.erase(tunnels.begin(), tunnels.begin() + static_cast<std::ptrdiff_t>(tunnelsBefore));
    auto lines = nginx->requests();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(linesBefore));
    ASSERT_FALSE(lines.empty());
    for (const auto& l : lines) EXPECT_EQ(l.protocol, "HTTP/2.0");  // ALPN inside the tunnel
    if (c.tunnelled) {
      ASSERT_FALSE(tunnels.empty());
      for (const auto& t : tunnels) EXPECT_EQ(t, target);
      // Connections are reused through the tunnel too: no tunnel per request.
      EXPECT_LT(tunnels.size(), lines.size());
      EXPECT_EQ(tunnels.size(), connections(lines));
    } else {
      EXPECT_TRUE(tunnels.empty()) << tunnels.size() << " tunnels, first to " << tunnels[0];
    }
  }
}

}  // namespace
}  // namespace transport
