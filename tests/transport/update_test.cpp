// The update command, run as a user runs it (a copy of the built binary that
// trusts the tests' release key), with a forward proxy set and the TLS front
// end: its requests carry no token, the build is not asked for in gzip, and
// a redirect to plain http stops it with the executable untouched. A bridge
// on this machine is reached around the proxy; one elsewhere through it.
#include <fmt/format.h>

#include "commands/update.h"
#include "commands/update_check.h"
#include "e2e/signed_builds.h"
#include "hash/sha256.h"
#include "support/run.h"
#include "transport/transport_fixture.h"

namespace transport {
namespace {

TEST_F(TransportTest, UpdateGoesThroughProxyAndFrontEnd) {
  NginxSite plain = bridgeSite();
  plain.tls = false;
  const int plainPort = nginx->addSite(plain);
  NginxSite front = bridgeSite(
      true, fmt::format("    location ~ ^/plain(/.*)$ {{ return 308 http://127.0.0.1:{}$1; }}\n",
                        plainPort));
  const int port = nginx->addSite(front);
  const std::string url = fmt::format("https://127.0.0.1:{}", port);

  const std::string asset = qv::assetName();
  const std::string fresh = qvtest::readFile("/bin/true");
  const fs::path builds = dir.path() / "builds";
  ASSERT_TRUE(qvtest::putSignedBuild(builds, asset, fresh));
  restartBridge(
      [&](qvtest::TestBridge& b) { b.builds(builds, "2000.01.01-0000000", url + "/builds/"); });
  startNginx();
  qvtest::Tinyproxy proxy(dir.path() / "proxy");
  auto started = proxy.start();
  ASSERT_TRUE(started) << started.error().message();

  const fs::path exe = dir.path() / "bin" / "quorvel";
  fs::create_directories(exe.parent_path());
  fs::copy_file(QUORVEL_TESTKEY_BIN, exe);
  const std::string original = qvtest::readFile(exe);
  qvtest::RunOptions o;
  o.env = {{"XDG_CONFIG_HOME", (dir.path() / "cfg").string()},
           {"SSL_CERT_FILE", tls.caCert},
           {"https_proxy", proxy.url()}};
  o.unsetEnv = {"QUORVEL_TOKEN", "QUORVEL_PASSCODE", "no_proxy", "NO_PROXY", "HTTPS_PROXY"};

  // Redirected to plain http: refused, nothing there asked, nothing changed.
  o.env["QUORVEL_URL"] = url + "/plain";
  auto r = qvtest::runProgram(exe.string(), {"update"}, o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("refusing to follow a redirect from https to http"), std::string::npos)
      << r.err;
  EXPECT_EQ(qvtest::readFile(exe), original);
  EXPECT_FALSE(fs::exists(exe.string() + ".new"));
  EXPECT_TRUE(onPort(nginx->requests(), plainPort).empty());

  o.env["QUORVEL_URL"] = url;
  r = qvtest::runProgram(exe.string(), {"update"}, o);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("updated to 2000.01.01-0000000\n")) << r.out;
  EXPECT_EQ(qvtest::readFile(exe), fresh);

  const auto lines = onPort(nginx->requests(), port);
  std::vector<std::string> asked;
  for (const auto& l : lines) {
    asked.push_back(l.method + " " + l.uri);
    EXPECT_EQ(l.protocol, "HTTP/2.0");
    EXPECT_FALSE(l.authorization) << l.uri;
    EXPECT_FALSE(l.passcode) << l.uri;
    EXPECT_LT(l.status, 400) << l.uri;
    if (l.uri == "/builds/" + asset) {
      EXPECT_EQ(l.acceptEncoding, "");
    }
  }
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "GET /plain/api/cli", "GET /api/cli", "GET /builds/" + asset,
                       "GET /builds/" + asset + ".sha256", "GET /builds/" + asset + ".sig"}));
  EXPECT_TRUE(proxy.requests().empty()) << "a bridge on this machine goes around the proxy";

  // The same bridge under a name that is not a loopback one (in-process,
  // where the client can be told to connect to 127.0.0.1 for it): the
  // version request goes through the proxy's tunnel; the builds' address
  // the bridge gives is on this machine and is fetched directly.
  fs::copy_file(QUORVEL_TESTKEY_BIN, exe, fs::copy_options::overwrite_existing);
  ScopedEnv viaProxy("https_proxy", proxy.url());
  const std::string named = publicUrl(port);
  qv::UpdateEnv uenv{qv::localFileSystem(), exe.string(), httpOpts, console,
                     qvtest::testReleaseKeyPem()};
  const size_t linesBefore = onPort(nginx->requests(), port).size();
  auto st = qv::runUpdate(named, uenv);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(qvtest::readFile(exe), fresh);
  EXPECT_EQ(onPort(nginx->requests(), port).size(), linesBefore + 4);
  const auto tunnels = proxy.tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0], fmt::format("127.0.0.1:{}", port));
}

}  // namespace
}  // namespace transport
