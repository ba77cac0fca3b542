/*
 * Sets up and drives a full transport run: a test CA, a bridge with two accounts, and an nginx
 * that forwards to that bridge. SetUp changes the environment first, then starts the bridge, whose
 * port nginx needs for its upstream; nginx itself stays stopped until startNginx, so a test can
 * add its sites before that. Push and pull call the client's code in-process and share the
 * fixture's console, pause and httpOpts. The free functions make file sets from a seed and compare
 * them as maps from relative path to bytes, which is how pushAndPull decides that both directions
 * worked.
 */
#include "transport/transport_fixture.h"

#include <random>

#include <fmt/format.h>

namespace transport {

// The same seed gives the same map, so the map written to disk also serves as the expected result.
// Both lambdas draw from one generator: a file added in the middle changes the random content made
// after it.
std::map<std::string, std::string> mixedSet(uint32_t seed) {
  std::mt19937 rng(seed);
  auto random = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  auto text = [&](size_t n) {
    std::string s;
    while (s.size() < n) s += fmt::format("row {},{},{}\n", s.size(), rng() % 1000, seed);
    // Rows are appended whole and overshoot n, so the cut gives the exact size and can end the
    // text in the middle of a row.
    s.resize(n);
    return s;
  };
  std::map<std::string, std::string> files;
  for (int i = 0; i < 60; ++i) files[fmt::format("text/day {:02}.csv", i)] = text(100 + 173 * i);
  // Sizes run from 0 bytes at i = 0 to 37 * 29 * 29 = 31117 at i = 29, so blob-0 is a second empty
  // file.
  for (int i = 0; i < 30; ++i) files[fmt::format("bin/blob-{}.dat", i)] = random(37 * i * i);
  files["empty.txt"] = "";
  files["names/größe café.txt"] = "not only ASCII\n";
  // Above the large-file size: several parts, the last one short.
  files["large/model.bin"] = random(3 * 256 * 1024 + 12345);
  // Equal to LargeFile in limits() and to two whole parts, whereas model.bin leaves 12345 bytes
  // over after three parts.
  files["large/log.txt"] = text(512 * 1024);
  return files;
}

void writeTree(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, bytes] : files) qvtest::writeFile(root / rel, bytes);
}

// The first pass finds missing and different files, the second only names that want lacks. Bytes
// are not printed, so two contents of one length show the same number twice.
std::string treeDiff(const std::map<std::string, std::string>& want,
                     const std::map<std::string, std::string>& got) {
  std::string out;
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end())
      out += "missing: " + k + "\n";
    else if (it->second != v)
      out += fmt::format("different: {} ({} bytes, want {})\n", k, it->second.size(), v.size());
  }
  for (const auto& [k, v] : got)
    if (!want.contains(k)) out += "extra: " + k + "\n";
  return out;
}

// Requests sent over one connection share its id, so ids 4, 4, 7 count as 2.
size_t connections(const std::vector<NginxRequest>& lines) {
  std::set<int64_t> ids;
  for (const auto& l : lines) ids.insert(l.connection);
  return ids.size();
}

qv::Limits TransportTest::limits() {
  qv::Limits l;
  l.PartSize = 256 * 1024;
  l.LargeFile = 512 * 1024;
  l.BatchBytes = 256 * 1024;
  l.BatchFiles = 40;
  l.Streams = 6;
  return l;
}

void TransportTest::SetUp() {
  tls = qvtest::makeTestCa(dir.path() / "tls");
  ASSERT_FALSE(tls.caCert.empty()) << "the openssl command could not make the test CA";
  // Held in a member, not a local, so the settings outlast SetUp and cover the test body.
  env.push_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", tls.caCert));
  env.push_back(std::make_unique<ScopedEnv>("SSL_CERT_DIR", std::nullopt));
  // The machine's own proxy settings stay out of these tests.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY",
                        "no_proxy", "NO_PROXY"})
    env.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));

  devbridge::Account a;
  a.token = kToken;
  a.label = "transport";
  a.passcode = kPasscode;
  a.share.ID = "transport";
  a.share.Direction = "both";
  a.share.Limits = limits();
  // Copied once a is complete, so passcode, label, direction and the remaining limits are shared.
  // With these values a 2 MiB file is above LargeFile yet fits in one part.
  devbridge::Account big = a;
  big.token = kBigPartsToken;
  big.share.ID = "bigparts";
  big.share.Limits.PartSize = 4 << 20;
  big.share.Limits.LargeFile = 1 << 20;
  bridge = qvtest::TestBridge(dir.path() / "bridge").accounts({a, big});
  srv = bridge.start();
  ASSERT_TRUE(srv);

  nginx = std::make_unique<Nginx>(dir.path() / "nginx");
  nginx->tlsFiles(tls.serverCert, tls.serverKey);
  nginx->upstream(bridgeHostPort());
}

// A failed assertion in SetUp can leave either pointer null, hence the checks.
void TransportTest::TearDown() {
  // nginx first: it holds connections to the bridge.
  if (nginx) nginx->stop();
  if (srv) srv->stop();
}

// The new port is known only after start, so the upstream has to be set again here. A failed start
// leaves srv null and returns from this method only; the caller runs on unless it checks for a
// fatal failure.
void TransportTest::restartBridge(const std::function<void(qvtest::TestBridge&)>& change) {
  srv->stop();
  srv.reset();
  change(bridge);
  srv = bridge.start();
  ASSERT_TRUE(srv);
  nginx->upstream(bridgeHostPort());
}

std::string TransportTest::bridgeHostPort() const {
  return fmt::format("127.0.0.1:{}", srv->port());
}

NginxSite TransportTest::bridgeSite(bool http2, std::string extra) const {
  NginxSite s;
  s.http2 = http2;
  s.body =
      "    location /api/ { proxy_pass http://bridge; }\n"
      "    location /builds/ { proxy_pass http://bridge; }\n" +
      extra;
  return s;
}

void TransportTest::startNginx() {
  auto st = nginx->start();
  ASSERT_TRUE(st) << st.error().message();
}

std::shared_ptr<qv::Client> TransportTest::client(const std::string& url,
                                                  const std::string& token) {
  return std::make_shared<qv::Client>(qv::Config{url, token, passcode}, httpOpts);
}

// Each call adds an entry to httpOpts that stays for the rest of the test. Call it before making
// the client that uses the address.
std::string TransportTest::publicUrl(int port) {
  httpOpts.connectTo.push_back(
      fmt::format("{}:{}:127.0.0.1:{}", qvtest::kPublicTestHost, port, port));
  return fmt::format("https://{}:{}", qvtest::kPublicTestHost, port);
}

qv::Status TransportTest::push(const std::string& url, std::vector<std::string> args, qv::Clock* c,
                               const std::string& token) {
  // Cleared so that errText() in a failure message shows this run alone.
  console.clear();
  qv::Clock& use = c ? *c : static_cast<qv::Clock&>(clock);
  qv::TransferEnv e{use, pause, console, qv::fixedClient(client(url, token)),
                    qv::localFileSystem()};
  return qv::runPush({}, args, e);
}

qv::Status TransportTest::pull(const std::string& url, std::vector<std::string> args, qv::Clock* c,
                               const std::string& token) {
  console.clear();
  qv::Clock& use = c ? *c : static_cast<qv::Clock&>(clock);
  // Here the client is made when runPull asks for one, whereas push makes it up front.
  qv::TransferEnv e{use, pause, console,
                    [this, url, token]() -> qv::Result<std::shared_ptr<qv::Client>> {
                      return client(url, token);
                    },
                    qv::localFileSystem()};
  return qv::runPull({}, args, e);
}

void TransportTest::pushAndPull(const std::string& url, const std::string& name) {
  const uint32_t seed = static_cast<uint32_t>(std::hash<std::string>{}(name));
  const auto up = mixedSet(seed);
  const fs::path local = dir.path() / "local" / name;
  writeTree(local, up);
  auto st = push(url, {local.string()});
  ASSERT_TRUE(st) << "push: " << st.error().message() << "\n" << console.errText();
  // The box is read under name because that is the last component of the pushed folder.
  EXPECT_EQ(treeDiff(up, inBox(name)), "");

  // The neighbouring seed gives the same file names with other content, so pushed files cannot
  // pass for pulled ones.
  const auto down = mixedSet(seed + 1);
  const fs::path seedRoot = dir.path() / "seed" / name;
  // The tree sits one level below seedRoot, so the seeded folder carries the name that --from asks
  // for.
  writeTree(seedRoot / (name + "-out"), down);
  auto seeded = srv->seedFolder(kToken, Box::out, seedRoot);
  ASSERT_TRUE(seeded) << seeded.error().message();
  const fs::path dest = dir.path() / "pulled" / name;
  st = pull(url, {dest.string(), "--from", name + "-out"});
  ASSERT_TRUE(st) << "pull: " << st.error().message() << "\n" << console.errText();
  EXPECT_EQ(treeDiff(down, readTree(dest)), "");
}

std::map<std::string, std::string> TransportTest::inBox(const std::string& under) {
  return readTree(srv->filePath(kToken, Box::in, under));
}

}  // namespace transport
