#pragma once
// A bridge over https serving a builds folder with an older version than
// this build's, and a stand-in executable in a folder of its own, for the
// in-process tests of update.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "commands/update.h"
#include "commands/update_check.h"
#include "core/sha256.h"
#include "devbridge/server.h"
#include "support/capture_out.h"
#include "support/tempdir.h"
#include "support/test_bridge.h"
#include "support/tls_ca.h"

namespace qvtest {

class UpdateFixture : public ::testing::Test {
 protected:
  static constexpr const char* kOffered = "2000.01.01-0000000";
  static constexpr const char* kOriginal = "the executable as it was before the update\n";

  void SetUp() override {
    tls_ = makeTestCa(dir_.path() / "tls");
    ASSERT_FALSE(tls_.caCert.empty()) << "openssl could not make the test CA";
    if (const char* old = std::getenv("SSL_CERT_FILE")) oldCa_ = old;
    ::setenv("SSL_CERT_FILE", tls_.caCert.c_str(), 1);
    // A build of this machine, with its digest beside it.
    build_ = readFile("/bin/true");
    builds_ = dir_.path() / "builds";
    writeFile(builds_ / qv::assetName(), build_);
    writeFile(builds_ / (qv::assetName() + ".sha256"),
              qv::sha256Hex(build_.data(), build_.size()) + "\n");
    srv_ = TestBridge(dir_.path() / "bridge").tls(tls_).builds(builds_, kOffered).start();
    ASSERT_TRUE(srv_);
    bin_ = dir_.path() / "bin";
    exe_ = bin_ / "quorvel";
    writeFile(exe_, kOriginal);
  }
  void TearDown() override {
    if (srv_) srv_->stop();
    if (oldCa_)
      ::setenv("SSL_CERT_FILE", oldCa_->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }
  // An update of exe_ from the bridge, trusting releaseKey (PEM; empty:
  // none, whatever key this build has).
  qv::Status update(qv::FileSystem& fs, const std::string& releaseKey = "") {
    qv::UpdateEnv env{fs, exe_.string(), {}, console_, releaseKey};
    return qv::runUpdate(srv_->url(), env);
  }
  static std::set<std::string> namesIn(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      out.insert(e.path().filename().string());
    return out;
  }

  TempDir dir_;
  TlsFiles tls_;
  std::optional<std::string> oldCa_;
  std::shared_ptr<devbridge::Server> srv_;
  std::string build_;
  std::filesystem::path builds_, bin_, exe_;
  CaptureOut console_;
};

}  // namespace qvtest
