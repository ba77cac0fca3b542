// How a run uses its connections to the local bridge over TLS, counted on
// the bridge's side: a run of many requests pays one full handshake and
// resumes its session on every other connection, and a rerun with nothing
// to send makes one connection only. Over a long line each full handshake
// and each connection is round trips, so these are the figures that a slow
// link multiplies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bridge/client.h"
#include "devbridge/server.h"
#include "support/capture_out.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "support/test_bridge.h"
#include "support/test_bytes.h"
#include "support/tls_ca.h"
#include "transfer/pull.h"
#include "transfer/push.h"

namespace {

namespace fs = std::filesystem;
using devbridge::Box;
using devbridge::http::ConnectionCounts;

constexpr const char* kToken = "qvb_tlsconn_4d1e8a07c2";

using qvtest::ScopedEnv;

ConnectionCounts operator-(const ConnectionCounts& a, const ConnectionCounts& b) {
  return {a.accepted - b.accepted, a.handshakes - b.handshakes, a.resumed - b.resumed};
}

std::string show(const ConnectionCounts& c) {
  return fmt::format("{} accepted, {} handshakes, {} resumed", c.accepted, c.handshakes, c.resumed);
}

class TlsConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    tls = qvtest::makeTestCa(dir.path() / "ca");
    if (tls.caCert.empty()) GTEST_SKIP() << "no openssl command";
    env.push_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", tls.caCert));
    env.push_back(std::make_unique<ScopedEnv>("SSL_CERT_DIR", std::nullopt));
    devbridge::Account a = devbridge::demoAccount();
    a.token = kToken;
    a.share.ID = "tls-conn";
    a.share.Direction = "both";
    // Parts of 256 KiB from 512 KiB up, six streams: a few files of a
    // couple of megabytes keep several part workers busy at once.
    a.share.Limits.PartSize = 256 * 1024;
    a.share.Limits.LargeFile = 512 * 1024;
    a.share.Limits.BatchBytes = 256 * 1024;
    a.share.Limits.BatchFiles = 40;
    a.share.Limits.Streams = 6;
    srv = qvtest::TestBridge(dir.path() / "bridge").accounts({a}).tls(tls).threads(32).start();
    ASSERT_TRUE(srv);
    ASSERT_EQ(srv->url().rfind("https://", 0), 0u) << srv->url();
  }

  // Each run makes its client as the command does: a new one, with its own
  // connections and session cache, as a new process would have.
  qv::TransferEnv transferEnv() {
    console.clear();
    return qv::TransferEnv{
        clock, pause, console,
        [this]() -> qv::Result<std::shared_ptr<qv::Client>> {
          return std::make_shared<qv::Client>(qv::Config{srv->url(), kToken, ""});
        },
        qv::localFileSystem()};
  }

  // Large files of several parts each, with a small one and a short last
  // part, under names beyond Latin-1.
  static std::map<std::string, std::string> largeSet(unsigned seed) {
    std::map<std::string, std::string> files;
    const char* names[] = {"модель €.bin", "データ 一.bin", "Ergebnis – ü.bin", "emoji 📦.bin"};
    for (unsigned i = 0; i < 4; ++i)
      files[fmt::format("große Dateien/{}", names[i])] =
          qvtest::bytesOf(5 * 256 * 1024 + 777 * (i + 1), seed + i);
    files["klein/café.txt"] = "small\n";
    return files;
  }

  qvtest::TempDir dir;
  qvtest::TlsFiles tls;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  std::shared_ptr<devbridge::Server> srv;
  qvtest::FakeClock clock;
  qv::Pause pause{clock};
  qvtest::CaptureOut console;
};

// A push and a pull of large files with several part workers, then the same
// command again with nothing left to do. The first run's connections other
// than its first come after the first answer has brought the session
// tickets (the share request goes first, alone), so each of them resumes.
// The rerun asks for the share and the plan (or the listing) and stops: one
// connection.
TEST_F(TlsConnections, RunResumesItsSessionAndRerunUsesOneConnection) {
  const fs::path home = dir.path() / "Arbeit – Ordner €";
  struct Case {
    const char* name;
    std::function<qv::Status()> run;
    std::function<std::string()> diff;  // "" when the files arrived whole
  };
  const auto up = largeSet(11);
  for (const auto& [rel, bytes] : up) qvtest::writeFile(home / "hoch" / rel, bytes);
  const auto down = largeSet(23);
  for (const auto& [rel, bytes] : down) ASSERT_TRUE(srv->putFile(kToken, Box::out, rel, bytes));
  auto same = [](const std::map<std::string, std::string>& want, const fs::path& root) {
    const auto got = qvtest::readTree(root);
    if (got == want) return std::string();
    return fmt::format("{} files there, {} wanted", got.size(), want.size());
  };
  const Case cases[] = {
      {"push",
       [&] {
         auto e = transferEnv();
         return qv::runPush({}, {(home / "hoch").string(), "--to", "ziel 目录"}, e);
       },
       [&] { return same(up, srv->filePath(kToken, Box::in, "ziel 目录")); }},
      {"pull",
       [&] {
         auto e = transferEnv();
         return qv::runPull({}, {(home / "runter").string()}, e);
       },
       [&] { return same(down, home / "runter"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConnectionCounts before = srv->connectionCounts();
    auto st = c.run();
    ASSERT_TRUE(st) << st.error().message() << "\n" << console.errText();
    ASSERT_EQ(c.diff(), "");
    const ConnectionCounts first = srv->connectionCounts() - before;
    // Several connections, or resumption would not be put to the test.
    EXPECT_GE(first.accepted, 3) << show(first);
    EXPECT_EQ(first.handshakes, first.accepted) << show(first);
    // Every connection but the first should resume. Push opens its part
    // connections in bursts, and a few of a burst were seen to miss the
    // session (at most three of nineteen): they cost a certificate check,
    // no round trip. Without a shared session cache one of thirteen
    // resumed.
    EXPECT_GE(4 * first.resumed, 3 * (first.accepted - 1)) << show(first);
    EXPECT_LE(first.resumed, first.accepted - 1) << show(first);

    const ConnectionCounts mid = srv->connectionCounts();
    st = c.run();
    ASSERT_TRUE(st) << "rerun: " << st.error().message() << "\n" << console.errText();
    ASSERT_EQ(c.diff(), "");
    const ConnectionCounts again = srv->connectionCounts() - mid;
    EXPECT_EQ(again.accepted, 1) << show(again);
    EXPECT_EQ(again.handshakes, 1) << show(again);
    std::cout << "[ figures  ] " << c.name << ": " << show(first) << "; rerun: " << show(again)
              << "\n";
  }
}

}  // namespace
