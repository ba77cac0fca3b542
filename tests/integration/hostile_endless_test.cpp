// Answers that never end: a JSON answer, a batch stream, the tail after a
// sound batch, the answers the client does not read, an error page, header
// lines. The client stops each of them by itself after a bounded amount,
// with a clear error or, where the answer was not needed, with success;
// this process's peak memory grows by a bounded amount while the bridge
// would go on sending (the scripted bridge gives up only far beyond what the
// client may read, so that a client without bounds fails here, not hangs).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "archive/tar_writer.h"
#include "archive/zstd_stream.h"
#include "bridge/client.h"
#include "hash/sha256.h"
#include "integration/hostile_server.h"
#include "support/archive_data.h"
#include "support/capture_out.h"
#include "support/fake_clock.h"
#include "support/sanitizer.h"
#include "support/tempdir.h"
#include "support/test_bytes.h"
#include "transfer/pull.h"
#include "transfer/push.h"

namespace hostile {
namespace {

namespace fs = std::filesystem;

// Where the scripted bridge gives up an endless answer.
constexpr int64_t kServerGivesUp = int64_t{1} << 30;
// A type no bridge compresses (the scripted one compresses nothing anyway).
constexpr const char* kPlain = "application/octet-stream";
// What an endless answer may add to this process's peak memory: a capped
// buffer, twice over while it grows, and the transfer's own. Under
// AddressSanitizer every freed block stays resident in its quarantine, so
// whatever the test moves counts once more; under ThreadSanitizer the shadow
// of every byte touched counts beside it (about 150 MiB here). A client that
// held the stream would pass the gigabyte at which the bridge gives up.
constexpr int64_t kMaxGrowth = int64_t{qvtest::kAddressSanitizer  ? 192
                                       : qvtest::kThreadSanitizer ? 256
                                                                  : 64}
                               << 20;

// The streams here are small: compressed on the caller's thread.
constexpr qv::archive::ZstdSettings kOneThread{.workers = 0};

// One ustar header of a regular file, with no data after it.
std::string ustarHeader(const std::string& name, int64_t size) {
  std::string h(512, '\0');
  auto field = [&](size_t at, const std::string& v) { h.replace(at, v.size(), v); };
  field(0, name);
  field(100, "0000644");
  field(108, "0000000");
  field(116, "0000000");
  field(124, fmt::format("{:011o}", size));
  field(136, fmt::format("{:011o}", 1700000000));
  h[156] = '0';
  field(257, std::string("ustar\0", 6));
  field(263, "00");
  field(148, std::string(8, ' '));
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  field(148, fmt::format("{:06o}", sum) + std::string(1, '\0') + " ");
  return h;
}

class HostileEndless : public ::testing::Test {
 protected:
  void SetUp() override { meter.prove(); }

  void endless(http::Response& res, std::string head, std::string unit,
               std::string type = "application/json") {
    bridge.endless(res, std::move(head), std::move(unit), type);
  }

  void expectBounded(const char* what) {
    EXPECT_LT(meter.growth(), kMaxGrowth) << what;
    EXPECT_LT(bridge.sent.load(), kServerGivesUp) << what << ": the client read on and on";
  }

  PeakMeter meter;
  qvtest::TempDir tmp;
  qvtest::FakeClock clock;
  qv::Pause pause{clock};
  qvtest::CaptureOut console;
  ScriptedBridge bridge;  // last: stopped before what its routes use
};

TEST_F(HostileEndless, JsonAnswersStopAtTheirCap) {
  // Sent as octet-stream, uncompressed: the client's own bound is what is
  // measured here.
  bridge.get("/api/share", [&](const http::Request&, http::Response& res) {
    endless(res, R"({"share":{"message":")", std::string(65536, 'm'), kPlain);
  });
  bridge.get("/api/manifest", [&](const http::Request&, http::Response& res) {
    std::string unit;
    for (int i = 0; i < 3000; ++i) unit += R"({"path":"a","size":1},)";
    endless(res, R"({"files":[)", unit, kPlain);
  });
  bridge.start();

  meter.reset();
  auto share = bridge.client()->share({});
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error().message(),
            fmt::format("answer longer than {} bytes", qv::kMaxShareAnswer));
  EXPECT_GE(bridge.sent.load(), static_cast<int64_t>(qv::kMaxShareAnswer));
  expectBounded("share");

  // The manifest's cap is the client's, lowered here so that the test need
  // not stream gigabytes; the growth still shows the answer is not held.
  constexpr size_t kCap = size_t(8) << 20;
  bridge.sent = 0;
  meter.reset();
  auto manifest = bridge.client({}, kCap)->manifest({}, "out", "");
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message(), fmt::format("answer longer than {} bytes", kCap));
  EXPECT_GE(bridge.sent.load(), static_cast<int64_t>(kCap));
  expectBounded("manifest");
}

TEST_F(HostileEndless, BatchStreamsAreCutOff) {
  const std::string good = "good bytes";
  // 1 MiB of zeros, or of empty entries, compresses to little: the
  // decompressed stream runs far ahead of what goes over the wire.
  const std::string zeros = qvtest::zstdOf(std::string(1 << 20, '\0'), kOneThread);
  std::string headers;
  for (int i = 0; i < 2048; ++i) headers += ustarHeader("x", 0);
  const std::string entries = qvtest::zstdOf(headers, kOneThread);
  std::atomic<int> mode{0};  // which of the cases below
  bridge.post("/api/download/batch", [&](const http::Request&, http::Response& res) {
    if (mode == 0)
      endless(res, qvtest::zstdOf(ustarHeader("filler", (int64_t{1} << 33) - 1), kOneThread), zeros,
              "application/zstd");
    else if (mode == 1)
      endless(res, entries, entries, "application/zstd");
    else
      endless(res, qvtest::zstdOf(qvtest::tarOf({{"a.txt", good}}), kOneThread),
              std::string(65536, 'j'), "application/zstd");
  });
  bridge.start();
  const std::string dest = (tmp.path() / "dest").string();
  const qv::LocalPath local(dest, "");
  std::vector<qv::Entry> batch(1);
  batch[0].Path = "a.txt";
  batch[0].Size = static_cast<int64_t>(good.size());
  batch[0].Sha256 = qv::sha256Hex(good.data(), good.size());

  struct Case {
    const char* mode;
    std::string error;  // empty: the batch arrives
  } cases[] = {
      {"an entry not asked for, whose data does not end", "the batch answer goes on past"},
      {"entries without end", "the batch answer goes on past"},
      {"a tail without end after the batch", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    mode = static_cast<int>(&c - cases);
    bridge.sent = 0;
    fs::remove_all(dest);
    qv::Progress rep(false, clock, console);
    meter.reset();
    qv::Status st =
        qv::pullBatch({{}, *bridge.client(), rep, pause, qv::localFileSystem()}, batch, local);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(qvtest::readFile(fs::path(dest) / "a.txt"), good);
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
      EXPECT_FALSE(fs::exists(fs::path(dest) / "a.txt"));
    }
    expectBounded(c.mode);
  }
}

// Answers the client does not read (a part upload's, the completion's, the
// done report's) and error pages: a bounded piece is read, then the
// connection is dropped.
TEST_F(HostileEndless, UnreadAnswersAndErrorPagesDoNotHoldTheClient) {
  bridge.post("/api/upload/init", [](const http::Request&, http::Response& res) {
    res.setContent(R"({"upload_id":"u1","part_size":1000,"parts_total":2})", "application/json");
  });
  bridge.put(R"(/api/upload/u1/part/\d+)", [&](const http::Request&, http::Response& res) {
    endless(res, "{", std::string(65536, ' '), kPlain);
  });
  bridge.post("/api/upload/u1/complete", [&](const http::Request&, http::Response& res) {
    endless(res, "{", std::string(65536, ' '), kPlain);
  });
  bridge.post("/api/upload/done", [&](const http::Request&, http::Response& res) {
    endless(res, "{", std::string(65536, ' '), kPlain);
  });
  bridge.get("/api/ls", [&](const http::Request&, http::Response& res) {
    res.status = 500;
    endless(res, "<html>", std::string(65536, 'e'), kPlain);
  });
  bridge.start();
  auto client = bridge.client();

  qvtest::writeFile(tmp.path() / "big.bin", qvtest::bytesOf(1500, 1));
  qv::LocalFile big = qv::localFileAt("big.bin", (tmp.path() / "big.bin").string(), 1500);
  qv::Progress rep(false, clock, console);
  meter.reset();
  ASSERT_TRUE(qv::pushLarge({{}, *client, rep, pause, qv::localFileSystem(), nullptr, 2}, big,
                            "big.bin", 1000));
  EXPECT_EQ(rep.done(), 1);
  EXPECT_TRUE(client->json({}, "POST", "/api/upload/done", "{}", nullptr));
  expectBounded("unread answers");

  bridge.sent = 0;
  meter.reset();
  qv::json ans;
  auto st = client->json({}, "GET", "/api/ls?box=out&path=", std::nullopt, &ans);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().apiError(), nullptr);
  EXPECT_EQ(st.error().apiError()->Status, 500);
  EXPECT_EQ(st.error().apiError()->Message.size(), 4096u);
  expectBounded("error page");
}

// Header lines without end: the transfer fails instead of collecting them.
TEST_F(HostileEndless, HeaderLinesWithoutEndFailTheRequest) {
  bridge.get("/api/share", [&](const http::Request&, http::Response& res) {
    bridge.endlessBytes(res, "HTTP/1.1 200 OK\r\n", "X-Flood: " + std::string(1000, 'f') + "\r\n");
  });
  bridge.start();
  meter.reset();
  auto r = bridge.client()->share({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().apiError(), nullptr) << r.error().message();
  EXPECT_EQ(r.error().message().find(kToken), std::string::npos);
  EXPECT_GT(bridge.sent.load(), int64_t{64} << 10) << "the flood never went out";
  expectBounded("header lines");
}

}  // namespace
}  // namespace hostile
