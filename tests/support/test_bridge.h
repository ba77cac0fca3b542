#pragma once
// A local bridge for a test, said in a few words:
//
//   srv = qvtest::TestBridge(dir.path() / "bridge").accounts({a}).start();
//   ASSERT_TRUE(srv);
//
// It listens on 127.0.0.1 on an ephemeral port and does not fsync what it
// stores (no test needs data that survives a power cut). With no accounts it
// serves the demo account.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devbridge/server.h"
#include "support/tls_ca.h"

namespace qvtest {

class TestBridge {
 public:
  // Data in a temp folder of the server's own, removed once it stops.
  TestBridge();
  // Data in `dataDir`, which the test keeps: a bridge started again on it
  // finds what the last one stored.
  explicit TestBridge(std::filesystem::path dataDir);

  TestBridge& accounts(std::vector<devbridge::Account> a);
  // HTTPS with this certificate chain and key.
  TestBridge& tls(std::string cert, std::string key);
  TestBridge& tls(const TlsFiles& files) { return tls(files.serverCert, files.serverKey); }
  // Serves GET /builds/<name> from `dir`; /api/cli answers `version` and
  // `base` (empty: the defaults).
  TestBridge& builds(std::filesystem::path dir, std::string version = "", std::string base = "");
  // Connections served at once.
  TestBridge& threads(int n);
  // Called with the line of each request it answered.
  TestBridge& logLine(std::function<void(const std::string&)> f);

  // The options as built; a test that expects start() to fail builds its
  // own server on them.
  const devbridge::Options& options() const { return o_; }
  // A running server on these options; null, with the test failed, when it
  // does not start.
  std::shared_ptr<devbridge::Server> start() const;

 private:
  devbridge::Options o_;
  bool ownFolder_ = false;
};

}  // namespace qvtest
