/*
 * Runs a real bridge server in the test process, over a temporary folder, and talks to it through
 * plain HTTP helpers instead of the product's own client. The fixture starts the server with a
 * fixed set of accounts before each test, and the request helpers build their URLs from whichever
 * server is current, so a test can restart it midway and find the same data folder. Batch bodies
 * are packed and unpacked in memory by a pair of functions that mirror each other. The log lines
 * are shared with the server's threads and guarded by a mutex.
 */
#pragma once
// Shared pieces of the local bridge's integration tests: a temp data folder,
// a server with a set of test accounts, and zstd tar bodies made with the
// archive code (libarchive + libzstd).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/tar_reader.h"
#include "archive/tar_writer.h"
#include "archive/zstd_stream.h"
#include "devbridge/server.h"
#include "support/http_get.h"

namespace dbtest {

namespace fs = std::filesystem;
using devbridge::Box;
using nlohmann::json;

// testAccounts() adds the demo account without setting its token, so this text must equal the one
// demoAccount() carries; the helpers send it by default.
inline constexpr const char* kDemo = "qvb_demo_0123456789abcdef";
inline constexpr const char* kInOnly = "qvb_inonly_00000000";
inline constexpr const char* kOutOnly = "qvb_outonly_0000000";
inline constexpr const char* kLocked = "qvb_locked_00000000";
inline constexpr const char* kClosed = "qvb_closed_00000000";
// Only the locked account has this passcode. The helpers never send it by themselves; a test
// passes it as a header to get().
inline constexpr const char* kPasscode = "sesame-42";

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("devbridge-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing, which inside a destructor
    // would end the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::vector<devbridge::Account> testAccounts() {
  std::vector<devbridge::Account> out;
  auto demo = devbridge::demoAccount();
  // Small limits keep the test data small: 2500 bytes, cut by this part size, make parts of 1000,
  // 1000 and 500.
  demo.share.Limits.PartSize = 1000;
  demo.share.Limits.LargeFile = 2000;
  out.push_back(demo);
  // From here on each account sets only what makes it special and keeps the defaults for the rest.
  // This one has room for 1000 bytes and 3 files, so a few tiny uploads reach either limit.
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

struct TarFile {
  std::string name;
  std::string data;
  int64_t mtime = 1700000000;
};

// A zstd-compressed tar of the files, with the client's settings.
inline std::string zstdTar(const std::vector<TarFile>& files) {
  std::string out;
  qv::archive::ZstdEncoder enc([&](const char* d, size_t n) -> qv::Status {
    out.append(d, n);
    return {};
  });
  qv::archive::TarWriter tar(enc.asSink());
  for (const auto& f : files) {
    // EXPECT and not ASSERT, because ASSERT's bare return does not compile in a function that
    // returns a value. The size goes in ahead of the data, since a tar header precedes its
    // contents.
    EXPECT_TRUE(tar.begin({f.name, static_cast<int64_t>(f.data.size()), f.mtime}));
    EXPECT_TRUE(tar.write(f.data.data(), f.data.size()));
  }
  // The order matters: closing the tar still writes its end blocks through the encoder, and
  // finish() then ends the compressed frame.
  EXPECT_TRUE(tar.close());
  EXPECT_TRUE(enc.finish());
  return out;
}

struct Untarred {
  std::string name;
  std::string data;
  int64_t mtime = 0;
};

// Decodes a zstd tar answer; an error text when it is damaged.
inline qv::Result<std::vector<Untarred>> unZstdTar(const std::string& body) {
  size_t pos = 0;
  qv::archive::ZstdDecoder dec([&](char* b, size_t n) -> qv::Result<size_t> {
    // Once the body is used up this copies nothing and returns 0, which tells the decoder that the
    // input has ended.
    size_t k = std::min(n, body.size() - pos);
    std::memcpy(b, body.data() + pos, k);
    pos += k;
    return k;
  });
  qv::archive::TarReader tar(dec.asSource());
  std::vector<Untarred> out;
  for (;;) {
    auto h = tar.next();
    if (!h) return std::unexpected(h.error());
    if (!*h) break;
    Untarred u{(*h)->name, {}, (*h)->mtime};
    char buf[4096];
    for (;;) {
      auto n = tar.read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      u.data.append(buf, *n);
    }
    out.push_back(std::move(u));
  }
  char b[16];
  // The tar can end before the frame does, so damage behind the last entry shows only on this
  // extra read.
  auto rest = dec.read(b, sizeof b);  // frame end and checksum
  if (!rest) return std::unexpected(rest.error());
  return out;
}

// Does not throw on bad text: the result is then a discarded value, which is_discarded() detects.
inline json parse(const std::string& s) {
  return json::parse(s, nullptr, false);
}

class DevbridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer(); }

  void startServer() {
    devbridge::Options o;
    o.dataDir = dir.path() / "data";
    o.accounts = testAccounts();
    o.buildsDir = dir.path() / "builds";
    o.fsync = false;
    // Called from the server's threads, so a test that looks at logLines while the server runs
    // must hold logMu as well.
    o.logLine = [this](const std::string& line) {
      std::lock_guard lock(logMu);
      logLines.push_back(line);
    };
    srv = std::make_unique<devbridge::Server>(o);
    auto st = srv->start();
    // A failure here leaves only this method. In SetUp() it keeps the test body from running, but
    // after restartServer() the test carries on.
    ASSERT_TRUE(st) << st.error().message();
  }
  void restartServer() {
    srv->stop();
    // The old server is gone before the new one opens the same data folder. logLines is not
    // cleared and keeps the earlier lines.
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
  qvtest::HttpResponse uploadBatch(const std::string& body, const std::string& token = kDemo) {
    qvtest::HttpRequest r;
    r.method = "POST";
    r.url = url("/api/upload/batch");
    r.headers = {"Authorization: Bearer " + token, "Content-Type: application/zstd",
                 "Content-Encoding: zstd", "X-Batch-Files: 1", "X-Batch-Bytes: 1"};
    // Streamed without a length, as the client sends it.
    auto pos = std::make_shared<size_t>(0);
    // Hands out at most 7000 bytes a call, so 15000 bytes take at least three calls, and returns 0
    // at the end. The position is shared between copies of the lambda.
    r.bodySource = [body, pos](char* b, size_t n) -> long {
      size_t k = std::min({n, body.size() - *pos, size_t(7000)});
      std::memcpy(b, body.data() + *pos, k);
      *pos += k;
      return static_cast<long>(k);
    };
    return qvtest::httpDo(r);
  }
  qvtest::HttpResponse putPart(const std::string& id, int64_t n, const std::string& bytes,
                               const std::string& sha) {
    qvtest::HttpRequest r;
    r.method = "PUT";
    r.url = url("/api/upload/" + id + "/part/" + std::to_string(n));
    // The digest is sent as given, not computed from the bytes, so a test can send one that does
    // not match.
    r.headers = {"Authorization: Bearer " + std::string(kDemo),
                 "Content-Type: application/octet-stream", "X-Part-Sha256: " + sha};
    r.body = bytes;
    r.hasBody = true;
    return qvtest::httpDo(r);
  }

  // Declared first and so destroyed last: the folder is removed only after the server is gone.
  ScratchDir dir;
  std::mutex logMu;
  std::vector<std::string> logLines;  // before srv: the server writes here until it stops
  std::unique_ptr<devbridge::Server> srv;
};

}  // namespace dbtest
