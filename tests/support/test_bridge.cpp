/*
 * Collects server options through chained setters and starts a server from them. Each setter
 * changes o_ and returns the same object, while start() only reads o_, so a builder can start more
 * than one server. ownFolder_, fixed by the constructor chosen, decides whether start() makes a
 * new temporary data folder or uses the given one.
 */
#include "support/test_bridge.h"

#include <utility>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace qvtest {
namespace {

devbridge::Options inFolder(devbridge::Options o, const std::filesystem::path& dataDir) {
  o.dataDir = dataDir;
  return o;
}

// A server with a data folder of its own. The folder comes first: it is
// made before the server and removed after it has stopped.
struct Owning {
  explicit Owning(const devbridge::Options& o) : srv(inFolder(o, dir.path() / "bridge")) {}
  TempDir dir;
  devbridge::Server srv;
};

}  // namespace

TestBridge::TestBridge() : ownFolder_(true) {
  o_.fsync = false;
}

TestBridge::TestBridge(std::filesystem::path dataDir) {
  o_.dataDir = std::move(dataDir);
  o_.fsync = false;
}

TestBridge& TestBridge::accounts(std::vector<devbridge::Account> a) {
  o_.accounts = std::move(a);
  return *this;
}

TestBridge& TestBridge::tls(std::string cert, std::string key) {
  o_.tlsCert = std::move(cert);
  o_.tlsKey = std::move(key);
  return *this;
}

TestBridge& TestBridge::builds(std::filesystem::path dir, std::string version, std::string base) {
  o_.buildsDir = std::move(dir);
  o_.cliVersion = std::move(version);
  o_.buildsBase = std::move(base);
  return *this;
}

TestBridge& TestBridge::threads(int n) {
  o_.threads = n;
  return *this;
}

TestBridge& TestBridge::logLine(std::function<void(const std::string&)> f) {
  o_.logLine = std::move(f);
  return *this;
}

std::shared_ptr<devbridge::Server> TestBridge::start() const {
  std::shared_ptr<devbridge::Server> srv;
  if (ownFolder_) {
    auto owning = std::make_shared<Owning>(o_);
    // Shares ownership of the whole Owning but points at its srv, so the folder lives until the
    // caller drops the last pointer to the server.
    srv = std::shared_ptr<devbridge::Server>(owning, &owning->srv);
  } else {
    srv = std::make_shared<devbridge::Server>(o_);
  }
  if (auto st = srv->start(); !st) {
    // This failure does not end the test, so the caller has to check for null before using the
    // result.
    ADD_FAILURE() << "the bridge did not start: " << st.error().message();
    return nullptr;
  }
  return srv;
}

}  // namespace qvtest
