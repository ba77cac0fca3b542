#pragma once
// Shared pieces of the push tests: a local bridge on an ephemeral port with
// small limits (so a few kilobytes make batches and parts), a fake clock for
// back-off, a captured console, and helpers to build and compare trees.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/client.h"
#include "devbridge/server.h"
#include "support/capture_out.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"
#include "support/test_bridge.h"
#include "support/test_bytes.h"
#include "transfer/push.h"

namespace pushtest {

using qvtest::bytesOf;
using qvtest::CaptureOut;

namespace fs = std::filesystem;
using devbridge::Box;

inline constexpr const char* kToken = "qvb_demo_0123456789abcdef";

using qvtest::readTree;

class PushFixture : public ::testing::Test {
 public:
  // Parts of 1000 bytes, large from 4000, batches of at most 5 files or
  // 10000 bytes.
  static qv::Limits smallLimits() {
    qv::Limits l;
    l.PartSize = 1000;
    l.LargeFile = 4000;
    l.BatchBytes = 10000;
    l.BatchFiles = 5;
    l.Streams = 6;
    return l;
  }

  // A fresh bridge (on a data folder of its own) and a fresh clock; the
  // local folder stays.
  void SetUp() override {
    clockp = std::make_unique<qvtest::FakeClock>();
    pausep = std::make_unique<qv::Pause>(*clockp);
    startServer(smallLimits());
  }

  void startServer(qv::Limits limits, std::string direction = "both") {
    if (srv) srv->stop();
    auto acct = devbridge::demoAccount();
    acct.share.Limits = limits;
    acct.share.Direction = std::move(direction);
    srv = qvtest::TestBridge(dir.path() / ("data" + std::to_string(++servers)))
              .accounts({acct})
              .start();
    ASSERT_TRUE(srv);
  }

  std::shared_ptr<qv::Client> client() {
    return std::make_shared<qv::Client>(qv::Config{srv->url(), kToken, ""});
  }

  qv::Status push(const std::vector<std::string>& args, std::stop_token st = {}) {
    qv::TransferEnv env{*clockp, *pausep, console, qv::fixedClient(client()),
                        qv::localFileSystem()};
    return qv::runPush(st, args, env);
  }

  // The local folder the tests push from.
  fs::path local() const { return dir.path() / "local"; }
  void put(const std::string& rel, const std::string& bytes) {
    qvtest::writeFile(local() / rel, bytes);
  }
  std::map<std::string, std::string> inBox(const std::string& under = "") {
    return readTree(srv->filePath(kToken, Box::in, under));
  }
  int64_t requests(qv::api::Route route, int status = 0) { return srv->log().count(route, status); }

  qvtest::FakeClock& clock() { return *clockp; }
  qv::Pause& pause() { return *pausep; }

  qvtest::TempDir dir;
  int servers = 0;
  std::unique_ptr<qvtest::FakeClock> clockp;
  std::unique_ptr<qv::Pause> pausep;
  std::shared_ptr<devbridge::Server> srv;
  CaptureOut console;
};

}  // namespace pushtest
