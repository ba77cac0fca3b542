// The local bridge over HTTPS with a throwaway CA made by the openssl
// command at test time; the demo accounts file as committed.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "local_bridge/fixture.h"

namespace dbtest {
namespace {

// Goes through the shell with all output discarded, and only exit status 0 counts as success.
// Nothing is quoted here, so paths joined into cmd must hold no spaces or shell characters.
bool run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(DevbridgeTls, ServesHttpsTrustedThroughTheCa) {
  if (!run("openssl version")) GTEST_SKIP() << "no openssl command";
  qvtest::TempDir dir;
  std::string d = dir.path().string();
  std::ofstream(dir.path() / "san.ext")
      << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
         "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
         "extendedKeyUsage=serverAuth\n";
  // Without -nodes openssl would ask for a passphrase and the test would hang or fail.
  ASSERT_TRUE(
      run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=devbridge-test-ca -keyout " +
          d + "/ca.key -out " + d + "/ca.pem"));
  ASSERT_TRUE(run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d +
                  "/srv.key -out " + d + "/srv.csr"));
  // The extensions are given again at signing through -extfile, since the request made above
  // carries none of them.
  ASSERT_TRUE(run("openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d +
                  "/ca.key -CAcreateserial -days 2 -extfile " + d + "/san.ext -out " + d +
                  "/srv.pem"));

  auto srv = qvtest::TestBridge(dir.path() / "data").tls(d + "/srv.pem", d + "/srv.key").start();
  ASSERT_TRUE(srv);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // port after the colon is left open.
  EXPECT_EQ(srv->url().rfind("https://127.0.0.1:", 0), 0u) << srv->url();

  // One request serves all three calls and only caFile changes between them, so a different
  // outcome comes from the trust settings alone.
  qvtest::HttpRequest r;
  r.url = srv->url() + "/api/share";
  r.headers = {std::string("Authorization: Bearer ") + kDemo};
  r.caFile = d + "/ca.pem";
  auto ok = qvtest::httpDo(r);
  EXPECT_EQ(ok.status, 200) << ok.error;
  EXPECT_EQ(parse(ok.body)["credential"]["label"], "demo workstation");

  r.caFile = d + "/ca.key";  // not a CA: verification must fail
  auto bad = qvtest::httpDo(r);
  EXPECT_EQ(bad.status, 0);
  r.caFile.clear();  // the system's store does not know the throwaway CA
  auto none = qvtest::httpDo(r);
  EXPECT_EQ(none.status, 0);
  EXPECT_FALSE(none.error.empty());

  // Three connections; the two the client gave up on in the handshake
  // count as accepted only. Each request came on a handle of its own, with
  // no session to bring back.
  const auto n = srv->connectionCounts();
  // The three are ok, bad and none; only ok finished its handshake.
  EXPECT_EQ(n.accepted, 3);
  EXPECT_EQ(n.handshakes, 1);
  EXPECT_EQ(n.resumed, 0);
}

TEST(DevbridgeTls, BadCertificateFilesFailAtStart) {
  qvtest::TempDir dir;
  // Built from the options directly, so that the result of start() itself can be checked.
  devbridge::Server srv(qvtest::TestBridge(dir.path() / "data")
                            .tls(dir.str("missing.pem"), dir.str("missing.key"))
                            .options());
  EXPECT_FALSE(srv.start());
}

TEST(DevbridgeAccounts, CommittedDemoFileAndBadFiles) {
  fs::path file = fs::path(QUORVEL_SOURCE_DIR) / "tools/devbridge/demo-accounts.json";
  auto accts = devbridge::loadAccounts(file);
  ASSERT_TRUE(accts) << accts.error().message();
  // Must stop the test on failure, because the next line indexes the first account.
  ASSERT_EQ(accts->size(), 1u);
  const auto& a = (*accts)[0];
  EXPECT_EQ(a.token, devbridge::kDemoToken);
  EXPECT_EQ(a.label, "demo workstation");
  EXPECT_EQ(a.share.Direction, "both");
  // Sizes are in bytes: 8 << 20 is 8388608, or 8 MiB.
  EXPECT_EQ(a.share.Limits.PartSize, 8 << 20);
  EXPECT_EQ(a.share.Limits.LargeFile, 16 << 20);
  EXPECT_EQ(a.share.Limits.BatchBytes, 32 << 20);
  EXPECT_EQ(a.share.Limits.BatchFiles, 1000);
  EXPECT_EQ(a.share.Limits.Streams, 6);
  EXPECT_FALSE(a.share.ExpiresAt);

  // Each text is meant to have one defect: the share cases keep a well-formed token, and the
  // repeated token comes with two different share ids.
  struct Case {
    const char* name;
    const char* text;
  } bad[] = {
      {"not json", "[{"},
      {"not an array", "{\"token\":\"qvb_x\"}"},
      {"token without prefix", R"([{"token":"abc_123456","share":{"id":"a"}}])"},
      {"share id with a slash", R"([{"token":"qvb_12345678","share":{"id":"a/b"}}])"},
      {"share id dot-dot", R"([{"token":"qvb_12345678","share":{"id":".."}}])"},
      {"token twice",
       R"([{"token":"qvb_12345678","share":{"id":"a"}},{"token":"qvb_12345678","share":{"id":"b"}}])"},
      {"zero part size",
       R"([{"token":"qvb_12345678","share":{"id":"a","limits":{"part_size":0}}}])"},
  };
  for (const auto& c : bad) EXPECT_FALSE(devbridge::parseAccounts(c.text)) << c.name;
}

}  // namespace
}  // namespace dbtest
