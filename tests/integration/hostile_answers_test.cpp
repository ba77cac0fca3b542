// JSON answers that unpack far beyond their size on the wire: a gzip answer
// of some tens of kilobytes that decodes to tens or hundreds of megabytes of
// part numbers, empty arrays, white space or one endless path. Each answer meets a cap that fits
// its shape, counted in decoded bytes, and fails with a clear error while
// this process's peak memory grows by a bounded amount.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "bridge/client.h"
#include "integration/hostile_server.h"
#include "support/run.h"
#include "support/sanitizer.h"
#include "support/tempdir.h"
#include "support/test_bytes.h"

namespace hostile {
namespace {

namespace fs = std::filesystem;

// The shift applies to whichever number is chosen: 192 MiB under AddressSanitizer, otherwise 64
// MiB, which is 67,108,864 bytes.
constexpr int64_t kMaxGrowth = int64_t{qvtest::kAddressSanitizer ? 192 : 64} << 20;

// text as gzip, by the system's gzip.
std::string gzipped(const fs::path& dir, const std::string& text) {
  const fs::path f = dir / "answer – ответ.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before gzip opens it.
  std::ofstream(f, std::ios::binary) << text;
  qvtest::RunResult r = qvtest::runProgram("/usr/bin/gzip", {"-c", "-6", f.string()});
  // EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a function
  // that returns a string.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  fs::remove(f);
  return r.out;
}

// head, then unit n times, then tail.
std::string repeated(const std::string& head, const std::string& unit, size_t n,
                     const std::string& tail) {
  std::string s;
  s.reserve(head.size() + unit.size() * n + tail.size());
  s += head;
  for (size_t i = 0; i < n; ++i) s += unit;
  s += tail;
  return s;
}

TEST(HostileAnswers, AnswersThatUnpackFarMeetTheirCaps) {
  PeakMeter meter;
  meter.prove();
  qvtest::TempDir tmp;
  const std::string sha(64, 'a');
  // The tail supplies one last 0 without a comma, so the list is valid JSON: 20,000,001 numbers in
  // about 40 MB.
  const std::string zeros =
      repeated(R"({"upload_id":"u1","part_size":1000,"parts_total":9,"parts_done":[)", "0,",
               20'000'000, "0]}");
  struct Case {
    const char* name;
    const char* method;
    const char* route;
    std::string text;  // the answer, decoded
    std::function<qv::Status(qv::Client&)> call;
    std::string error;  // the call's error holds it
  } cases[] = {
      {"init: twenty million part numbers for a file of nine parts", "POST", "/api/upload/init",
       zeros,
       [&](qv::Client& c) -> qv::Status {
         // The 9000 in the expected error is this file size, not the answer's parts_total of 9.
         // Number 9001 comes after some 18 KB, long before the byte cap of the next case.
         auto r = c.uploadInit({}, qv::InitReq{"data/большой €.bin", sha, 9000});
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "the bridge's init answer lists more than 9000 parts"},
      {"init: fifty megabytes of white space", "POST", "/api/upload/init",
       R"({"upload_id":"u1",)" + std::string(50'000'000, ' ') + "}",
       [&](qv::Client& c) -> qv::Status {
         // White space adds no values, so only the length can stop this answer. The cap is 65,536
         // + 32 * 9000 = 353,536 bytes.
         auto r = c.uploadInit({}, qv::InitReq{"data/большой €.bin", sha, 9000});
         if (!r) return std::unexpected(r.error());
         return {};
       },
       fmt::format("answer longer than {} bytes", (64 << 10) + 32 * 9000)},
      {"share: a million empty arrays", "GET", "/api/share",
       repeated(R"({"share":{"id":"b1"},"pad":[)", "[],", 1'300'000, "[]]}"),
       [](qv::Client& c) -> qv::Status {
         auto r = c.share({});
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "answer holds more than 4096 values"},
      {"batch: millions of empty arrays for a thousand files", "POST", "/api/upload/batch",
       repeated(R"({"files":[)", "[],", 3'000'000, "[]]}"),
       [](qv::Client& c) -> qv::Status {
         // The last argument comes to 9,240,576, a little more than the 9,000,014 bytes of this
         // answer, so the error due here is about the number of values, not the length.
         auto r = c.uploadBatch({}, qv::textSource("not read"), {}, 1000, 1000,
                                (size_t{1} << 20) + 1000 * 8192);
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "answer holds more than 16064 values"},
      {"manifest: one path of two hundred megabytes", "GET", "/api/manifest",
       R"({"files":[{"path":")" + std::string(200'000'000, 'p') + R"(","size":1}]})",
       [](qv::Client& c) -> qv::Status {
         // The answer holds very few values, one of them huge, so a count of values would not stop
         // it; the limit on a single text has to.
         auto r = c.manifest({}, "out", "");
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "answer holds a text longer than 65536 bytes"},
      {"plan: one path of two hundred megabytes", "POST", "/api/plan",
       R"({"missing":[{"path":")" + std::string(200'000'000, 'p') + R"(","size":1}]})",
       [](qv::Client& c) -> qv::Status {
         // The sink keeps nothing, so it adds nothing to the memory measured during the call.
         struct Drop : qv::PlanAnswerSink {
           void have(std::string_view) override {}
           void missing(std::string_view, int64_t) override {}
           void restartHave() override {}
           void restartMissing() override {}
         } sink;
         return c.plan({}, {qv::PlanFileRef{"p", std::nullopt, 1}}, sink);
       },
       "answer holds a text longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the bridge, whose route holds a reference to it, and so destroyed after it.
    const std::string wire = gzipped(tmp.path(), c.text);
    ASSERT_LT(wire.size(), c.text.size() / 100) << "the answer is small on the wire";
    ScriptedBridge bridge;
    bridge.on(c.method, c.route, [&wire](const http::Request&, http::Response& res) {
      res.setContent(wire, "application/json");
      res.setHeader("Content-Encoding", "gzip");
    });
    bridge.start();
    auto client = bridge.client();
    // The reset comes after the setup because the decoded texts in cases alone take over 500 MB;
    // only growth during the call may count.
    meter.reset();
    const qv::Status s = c.call(*client);
    // Checked before the ASSERT below, so that excess growth is reported even if the call
    // succeeds.
    EXPECT_LT(meter.growth(), kMaxGrowth);
    // Must stop here on success, as s.error() may be read only when the call failed.
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
  }
}

}  // namespace
}  // namespace hostile
