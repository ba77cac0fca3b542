// Pull against a scripted bridge whose numbers and ranged answers break the
// rules: negative and absurd sizes, part sizes of 0 or below, limits of the
// wrong sign, parts too many to fetch, ranged answers longer than asked or
// without end. Every such file fails on its own with a clear message; the
// run ends, nothing is written outside the destination and no file is put
// in place that did not arrive whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "archive/tar_writer.h"
#include "archive/zstd_stream.h"
#include "hash/sha256.h"
#include "integration/hostile_server.h"
#include "support/archive_data.h"
#include "support/capture_out.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"
#include "support/test_bytes.h"
#include "transfer/pull.h"

namespace hostile {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kMax = INT64_MAX;

std::string shareWith(const std::string& limits) {
  return R"({"share":{"id":"b1","direction":"out","status":"open","can_download":true,"limits":)" +
         limits + "}}";
}

std::string entry(const std::string& path, int64_t size, const std::string& content = "") {
  qv::ojson e =
      qv::encodeEntry({"", path, false, size, "2026-01-02T03:04:05Z",
                       content.empty() && size != 0
                           ? std::nullopt
                           : std::optional(qv::sha256Hex(content.data(), content.size()))});
  return qv::dumpJson(e);
}

class HostilePull : public ::testing::Test {
 protected:
  // Serves the share with limits, the manifest, every batch request with
  // `batch`, and each ranged request (first and last byte) through `range`.
  void serve(const std::string& limits, const std::string& manifest, const std::string& batch = "",
             std::function<void(int64_t, int64_t, http::Response&)> range = {}) {
    bridge = std::make_unique<ScriptedBridge>();
    bridge->get("/api/share", [s = shareWith(limits)](const http::Request&, http::Response& res) {
      res.setContent(s, "application/json");
    });
    bridge->get("/api/manifest", [manifest](const http::Request&, http::Response& res) {
      res.setContent(manifest, "application/json");
    });
    bridge->post("/api/download/batch", [batch](const http::Request&, http::Response& res) {
      res.setContent(batch, "application/zstd");
    });
    bridge->get("/api/download", [this, range](const http::Request& req, http::Response& res) {
      ++ranges;
      int64_t a = 0, b = 0;
      if (!range || std::sscanf(req.header("Range").c_str(), "bytes=%ld-%ld", &a, &b) != 2) {
        res.status = 500;
        return;
      }
      range(a, b, res);
    });
    bridge->post("/api/download/done", [](const http::Request&, http::Response& res) {
      res.setContent("{}", "application/json");
    });
    bridge->start();
  }

  qv::Status pull() {
    console.clear();
    qv::TransferEnv env{
        clock, pause, console,
        [this] { return qv::Result<std::shared_ptr<qv::Client>>(bridge->client()); },
        qv::localFileSystem()};
    return qv::runPull({}, {dest}, env);
  }

  // Nothing beside the destination, and in it only the files named.
  void expectOnly(std::vector<std::string> files) {
    std::vector<std::string> top, inDest;
    for (const auto& e : fs::directory_iterator(tmp.path())) top.push_back(e.path().filename());
    EXPECT_EQ(top, std::vector<std::string>{"dest"});
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator();
         ++it)
      if (!it->is_directory()) inDest.push_back(fs::relative(it->path(), dest).generic_string());
    std::sort(inDest.begin(), inDest.end());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(inDest, files);
  }

  qvtest::TempDir tmp;
  const std::string dest = (tmp.path() / "dest").string();
  std::atomic<int> ranges{0};
  qvtest::FakeClock clock;
  qv::Pause pause{clock};
  qvtest::CaptureOut console;
  std::unique_ptr<ScriptedBridge> bridge;  // last: stopped before what its routes use
};

TEST_F(HostilePull, NumbersThatBreakTheRulesFailTheirFiles) {
  const std::string good = "good", goodLimits =
                                       R"({"part_size":1000,"large_file":4000,"batch_bytes":20000,)"
                                       R"("batch_files":8,"streams":2})";
  struct Case {
    const char* name;
    std::string limits;
    std::vector<std::string> entries;  // besides "ok.txt", a sound small file
    int failed;
    std::string message;  // a failure line must carry it
  } cases[] = {
      {"negative size",
       goodLimits,
       {entry("neg", -5)},
       1,
       "neg: the bridge gave a negative size (-5)"},
      {"sizes whose sum overflows, all small",
       R"({"part_size":1000,"large_file":9223372036854775807,"batch_bytes":9223372036854775807,)"
       R"("batch_files":1})",
       {entry("x1", kMax - 1), entry("x2", kMax - 1)},
       2,
       "x1: x1 missing from batch"},
      {"a size beyond any disk, as a large file",
       goodLimits,
       {entry("huge", kMax)},
       1,
       "huge: the bridge gave a part size of 1000 bytes for a file of 9223372036854775807 bytes"},
      {"part size 0",
       R"({"part_size":0,"large_file":4000,"batch_bytes":20000,"batch_files":8})",
       {entry("big", 5000)},
       1,
       "unusable part size (0)"},
      {"part size below 0",
       R"({"part_size":-1000,"large_file":4000,"batch_bytes":20000,"batch_files":8})",
       {entry("big", 5000)},
       1,
       "unusable part size (-1000)"},
      {"parts too many to fetch",
       R"({"part_size":1,"large_file":4000,"batch_bytes":20000,"batch_files":8})",
       {entry("big", int64_t{1} << 40)},
       1,
       "big: the bridge gave a part size of 1 bytes for a file of 1099511627776 bytes"},
      {"limits of the wrong sign and type",
       R"({"part_size":"1000","large_file":-1,"batch_bytes":-20000,"batch_files":-8,)"
       R"("streams":-3})",
       {},
       1,
       "ok.txt: the bridge gave an unusable part size (0)"},
      {"streams beyond reason",
       R"({"part_size":1000,"large_file":4000,"batch_bytes":20000,)"
       R"("batch_files":8,"streams":9223372036854775807})",
       {},
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string manifest = R"({"files":[)" + entry("ok.txt", 4, good);
    for (const auto& e : c.entries) manifest += "," + e;
    manifest += "]}";
    serve(c.limits, manifest, qvtest::zstdTarOf({{"ok.txt", good}}, {.workers = 0}));
    fs::remove_all(dest);
    qv::Status st = pull();
    const std::string err = console.errText();
    if (c.failed == 0) {
      EXPECT_TRUE(st) << st.error().message() << "\n" << err;
    } else {
      ASSERT_FALSE(st) << err;
      EXPECT_EQ(st.error().message(),
                fmt::format("transfer finished with {} failed files", c.failed));
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // The sound file arrives unless the limits make it a large file of
    // part size 0; the broken ones never take their names.
    const bool okArrives = c.limits.find("\"large_file\":-1") == std::string::npos;
    expectOnly(okArrives ? std::vector<std::string>{"ok.txt"} : std::vector<std::string>{});
    if (okArrives) {
      EXPECT_EQ(qvtest::readFile(fs::path(dest) / "ok.txt"), good);
    }
  }
}

// One chunked body: with no length announced, the client finds out only
// from the bytes that the answer does not fit its range.
void chunked(http::Response& res, std::string body) {
  res.setChunkedProvider("application/octet-stream", [body = std::move(body)](http::Sink& sink) {
    return body.empty() || sink.write(body.data(), body.size());
  });
}

// A partial answer that names bytes [a, b] of a file of `size` bytes.
void partial(http::Response& res, int64_t a, int64_t b, int64_t size) {
  res.status = 206;
  res.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", a, b, size));
}

// Ranged answers that do not hold the part asked for: longer, endless,
// shorter, or other bytes than asked under a range that says so (or under
// one that names another total). Each part attempt fails, the file is
// reported once, and no final file appears; the part file stays for a
// later run. The manifest holds no digest, so nothing at the end would
// catch bytes written at the wrong place.
TEST_F(HostilePull, RangedAnswersThatDoNotFitTheirPartFailTheFile) {
  const std::string content = qvtest::bytesOf(4500, 3);
  const int64_t size = static_cast<int64_t>(content.size());
  struct Case {
    const char* name;
    std::function<void(int64_t, int64_t, http::Response&)> answer;
    int failedParts = 5;  // of 5
  } cases[] = {
      {"a byte more than asked",
       [&](int64_t a, int64_t b, http::Response& res) {
         partial(res, a, b, size);
         chunked(res, (content + "#").substr(a, b - a + 2));
       }},
      {"without end",
       [&](int64_t a, int64_t b, http::Response& res) {
         partial(res, a, b, size);
         bridge->endless(res, content.substr(a, b - a + 1), std::string(65536, 'z'),
                         "application/octet-stream");
       }},
      {"a byte short",
       [&](int64_t a, int64_t b, http::Response& res) {
         partial(res, a, b, size);
         chunked(res, content.substr(a, b - a));
       }},
      {"the first bytes of the file, under the range they are",
       [&](int64_t a, int64_t b, http::Response& res) {
         partial(res, 0, b - a, size);
         chunked(res, content.substr(0, b - a + 1));
       },
       4},  // part 0 is what it says
      {"the right bytes under another total",
       [&](int64_t a, int64_t b, http::Response& res) {
         partial(res, a, b, size + 1);
         chunked(res, content.substr(a, b - a + 1));
       }},
      {"the right bytes under no range",
       [&](int64_t a, int64_t b, http::Response& res) {
         res.status = 206;
         chunked(res, content.substr(a, b - a + 1));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(R"({"part_size":1000,"large_file":4000,"batch_bytes":20000,"batch_files":8})",
          R"({"files":[)" + entry("big.bin", size) + "]}", "", c.answer);
    fs::remove_all(dest);
    qv::Status st = pull();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "transfer finished with 1 failed files");
    EXPECT_NE(
        console.errText().find(fmt::format("  failed: big.bin: {} parts failed", c.failedParts)),
        std::string::npos)
        << console.errText();
    EXPECT_EQ(console.errText().find("every file verified"), std::string::npos);
    EXPECT_EQ(ranges.exchange(0), c.failedParts * 6 + (5 - c.failedParts))
        << "each failed part tried six times";
    EXPECT_FALSE(fs::exists(fs::path(dest) / "big.bin"));
  }
}

// Each part's first answer ends after 300 good bytes: cut off inside the
// part, or a whole answer that is short. A later answer has every byte of
// those 300 changed and the rest right. Every try asks for the whole part;
// the bytes that came first are kept (they may be in the digest already)
// and the changed ones skipped, so the file lands whole and verified.
// Writing the second answer's first bytes would put them in the file
// behind a digest of the good ones.
TEST_F(HostilePull, EveryTryAsksForTheWholePartAndKeepsWhatCame) {
  const std::string content = qvtest::bytesOf(4500, 5);
  const int64_t size = static_cast<int64_t>(content.size());
  constexpr int64_t kCut = 300;
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "the connection breaks inside the part" : "a short answer");
    std::mutex mu;
    std::map<int64_t, int> tries;                      // by part start; guarded by mu
    std::vector<std::pair<int64_t, int64_t>> retried;  // ranges asked again; guarded by mu
    serve(R"({"part_size":1000,"large_file":4000,"batch_bytes":20000,"batch_files":8})",
          R"({"files":[)" + entry("big.bin", size, content) + "]}", "",
          [&](int64_t a, int64_t b, http::Response& res) {
            const int64_t part = a / 1000 * 1000;
            int n;
            {
              std::lock_guard lk(mu);
              n = tries[part]++;
              if (n > 0) retried.emplace_back(a, b);
            }
            partial(res, a, b, size);
            if (n == 0 && cut) {
              res.setProvider(b - a + 1, "application/octet-stream",
                              [body = content.substr(a, kCut)](http::Sink& sink) {
                                (void)sink.write(body.data(), body.size());
                                // The break comes after the answer was handed
                                // over: one that comes with its head is
                                // reported before any byte is taken.
                                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                                return false;  // the rest never comes
                              });
              return;
            }
            if (n == 0) {
              chunked(res, content.substr(a, kCut));
              return;
            }
            std::string body = content.substr(a, b - a + 1);
            for (int64_t i = a; i < std::min(b + 1, part + kCut); ++i)
              body[i - a] = static_cast<char>(body[i - a] ^ 0x5a);
            chunked(res, body);
          });
    fs::remove_all(dest);
    qv::Status st = pull();
    ASSERT_TRUE(st) << st.error().message() << console.errText();
    EXPECT_EQ(qvtest::readFile(fs::path(dest) / "big.bin"), content);
    std::sort(retried.begin(), retried.end());
    EXPECT_EQ(retried, (std::vector<std::pair<int64_t, int64_t>>{
                           {0, 999}, {1000, 1999}, {2000, 2999}, {3000, 3999}, {4000, 4499}}));
    expectOnly({"big.bin"});
  }
}

}  // namespace
}  // namespace hostile
