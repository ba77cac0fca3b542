/*
 * Runs a bridge server for each test over its own temporary directory and sends it HTTP requests
 * under one of five fixed accounts. SetUp() calls startServer(), which builds the server from
 * testAccounts(); the request helpers then join its URL with a path and send a bearer token, kDemo
 * by default. The server's log callback fills logLines under logMu. restartServer() replaces the
 * server but keeps the directory, so the next one starts on the files the last one left.
 */
#pragma once
// Shared pieces of the local bridge's integration tests: a server with a set
// of test accounts, requests as the client sends them, and zstd tar bodies
// (made and read by the archive code).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devbridge/server.h"
#include "support/archive_data.h"
#include "support/http_get.h"
#include "support/tempdir.h"
#include "support/test_bridge.h"

namespace dbtest {

namespace fs = std::filesystem;
using devbridge::Box;
using nlohmann::json;

// testAccounts() does not set this token on the demo account, so it has to equal the one
// demoAccount() returns.
inline constexpr const char* kDemo = "qvb_demo_0123456789abcdef";
inline constexpr const char* kInOnly = "qvb_inonly_00000000";
inline constexpr const char* kOutOnly = "qvb_outonly_0000000";
inline constexpr const char* kLocked = "qvb_locked_00000000";
inline constexpr const char* kClosed = "qvb_closed_00000000";
inline constexpr const char* kPasscode = "sesame-42";

inline std::vector<devbridge::Account> testAccounts() {
  std::vector<devbridge::Account> out;
  auto demo = devbridge::demoAccount();
  // Tests cut their data by this size: 2500 bytes make parts 0 and 1 of 1000 bytes and part 2 of
  // 500.
  demo.share.Limits.PartSize = 1000;
  demo.share.Limits.LargeFile = 2000;
  out.push_back(demo);
  devbridge::Account in;
  in.token = kInOnly;
  in.label = "in only";
  in.share.ID = "inonly";
  in.share.Direction = "in";
  in.share.QuotaBytes = 1000;
  in.share.MaxFiles = 3;
  out.push_back(in);
  devbridge::Account o;
  o.token = kOutOnly;
  o.label = "out only";
  o.share.ID = "outonly";
  o.share.Direction = "out";
  out.push_back(o);
  devbridge::Account l;
  l.token = kLocked;
  l.label = "locked";
  l.passcode = kPasscode;
  l.share.ID = "locked";
  out.push_back(l);
  devbridge::Account c;
  c.token = kClosed;
  c.label = "closed";
  c.share.ID = "closed";
  c.share.Status = "closed";
  out.push_back(c);
  return out;
}

using qvtest::TarFile;
using qvtest::unZstdTar;
using qvtest::zstdTarOf;

// Malformed text gives a discarded value instead of an exception, but indexing that value by key
// still throws.
inline json parse(const std::string& s) {
  return json::parse(s, nullptr, false);
}

class DevbridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer(); }

  void startServer() {
    srv = qvtest::TestBridge(dir.path() / "data")
              .accounts(testAccounts())
              .builds(dir.path() / "builds")
              .logLine([this](const std::string& line) {
                std::lock_guard lock(logMu);
                logLines.push_back(line);
              })
              .start();
    ASSERT_TRUE(srv);
  }
  void restartServer() {
    // The old server is stopped and released before a new one opens the same data directory;
    // logLines is not cleared.
    srv->stop();
    srv.reset();
    startServer();
  }

  std::string url(const std::string& path) const { return srv->url() + path; }

  qvtest::HttpResponse get(const std::string& path, const std::string& token = kDemo,
                           std::vector<std::string> headers = {}) {
    return qvtest::httpGet(url(path), token, std::move(headers));
  }
  qvtest::HttpResponse post(const std::string& path, const std::string& body,
                            const std::string& token = kDemo) {
    return qvtest::httpPost(url(path), token, body);
  }
  // The two X-Batch counts are fixed at 1 and do not follow the body.
  qvtest::HttpResponse uploadBatch(const std::string& body, const std::string& token = kDemo) {
    qvtest::HttpRequest r;
    r.method = "POST";
    r.url = url("/api/upload/batch");
    r.headers = {"Authorization: Bearer " + token, "Content-Type: application/zstd",
                 "Content-Encoding: zstd", "X-Batch-Files: 1", "X-Batch-Bytes: 1"};
    // Streamed without a length, as the client sends it.
    auto pos = std::make_shared<size_t>(0);
    // The position sits behind a shared_ptr so that copies of this callback advance together.
    r.bodySource = [body, pos](char* b, size_t n) -> long {
      // A 15000-byte body goes out as 7000, 7000 and 1000 bytes, then 0 marks the end.
      size_t k = std::min({n, body.size() - *pos, size_t(7000)});
      std::memcpy(b, body.data() + *pos, k);
      *pos += k;
      return static_cast<long>(k);
    };
    return qvtest::httpDo(r);
  }
  // sha is sent as given, so a test can pass a digest that does not match bytes.
  qvtest::HttpResponse putPart(const std::string& id, int64_t n, const std::string& bytes,
                               const std::string& sha) {
    qvtest::HttpRequest r;
    r.method = "PUT";
    r.url = url("/api/upload/" + id + "/part/" + std::to_string(n));
    r.headers = {"Authorization: Bearer " + std::string(kDemo),
                 "Content-Type: application/octet-stream", "X-Part-Sha256: " + sha};
    r.body = bytes;
    r.hasBody = true;
    return qvtest::httpDo(r);
  }

  // Declared first and so destroyed last, after srv is released.
  qvtest::TempDir dir;
  std::mutex logMu;
  std::vector<std::string> logLines;  // before srv: the server writes here until it stops
  std::shared_ptr<devbridge::Server> srv;
};

}  // namespace dbtest
