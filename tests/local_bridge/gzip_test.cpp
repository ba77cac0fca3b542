// JSON answers of the local bridge leave gzip-coded for a client that asks,
// as behind a real front end, and plain for one that does not.
#include <zlib.h>

#include "devbridge/http/gzip.h"
#include "local_bridge/fixture.h"

namespace dbtest {
namespace {

// The whole gzip member in `coded`, inflated; nullopt when it is not one
// complete, intact member (a cut stream or a bad trailer).
std::optional<std::string> gunzip(const std::string& coded) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  z.avail_in = static_cast<uInt>(coded.size());
  std::string out;
  char buf[16 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out > 0) break;  // input ended early
  }
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

TEST(GzipAcceptTest, CodingsAndWeights) {
  struct Case {
    const char* value;
    bool gzip;
  } cases[] = {
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"*", true},
      {"deflate, gzip;q=0.5", true},
      {"br , gzip ; q=1", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000, identity", false},
      {"gzip;q=0.001", true},
      {"identity", false},
      {"deflate, br", false},
      {"gzipped", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(devbridge::http::acceptsGzip(c.value), c.gzip) << c.value;
}

class GzipAnswerTest : public DevbridgeTest {
 protected:
  // Enough entries that the streamed listing spans many coded pieces, with
  // names that travel as UTF-8 in the JSON.
  void seed() {
    for (int i = 0; i < 3000; ++i) {
      auto name = fmt::format("Отчёт – 報告 {}/Ünïcode € 🎉 e\u0301 {:04}.txt", i % 7, i);
      ASSERT_TRUE(srv->putFile(kDemo, Box::out, name, std::to_string(i), 1700000000 + i));
    }
  }
  static constexpr const char* kGzip = "Accept-Encoding: gzip";
};

TEST_F(GzipAnswerTest, JsonIsGzipWhenAskedAndPlainWhenNot) {
  seed();
  ASSERT_TRUE(srv->putFile(kDemo, Box::out, "big.json", std::string(5000, '{')));
  json plan = {{"files", json::array()}};
  for (int i = 0; i < 400; ++i)
    plan["files"].push_back({{"path", fmt::format("in – €/файл {}.bin", i)}, {"size", i}});

  // A streamed listing and an answer of announced length.
  auto plainList = get("/api/manifest?box=out&path=");
  auto gzList = get("/api/manifest?box=out&path=", kDemo, {kGzip});
  auto plainPlan = post("/api/plan", plan.dump());
  auto gzPlan = qvtest::httpPost(url("/api/plan"), kDemo, plan.dump(),
                                 {"Content-Type: application/json", kGzip});
  for (const auto* r : {&plainList, &gzList, &plainPlan, &gzPlan}) ASSERT_EQ(r->status, 200);

  EXPECT_FALSE(plainList.headers.contains("content-encoding"));
  EXPECT_FALSE(plainPlan.headers.contains("content-encoding"));
  ASSERT_EQ(parse(plainList.body)["files"].size(), 3001u);

  for (auto [gz, plain] : {std::pair{&gzList, &plainList}, std::pair{&gzPlan, &plainPlan}}) {
    EXPECT_EQ(gz->headers["content-encoding"], "gzip");
    EXPECT_EQ(gz->headers["vary"], "Accept-Encoding");
    EXPECT_EQ(gz->headers["content-type"], plain->headers["content-type"]);
    // Coded while written: chunked, no length of the plain body left behind.
    EXPECT_EQ(gz->headers["transfer-encoding"], "chunked");
    EXPECT_FALSE(gz->headers.contains("content-length"));
    auto body = gunzip(gz->body);
    ASSERT_TRUE(body);
    EXPECT_TRUE(*body == plain->body);  // (too long to print)
    EXPECT_LT(gz->body.size(), plain->body.size() / 3);
  }

  // Not JSON, and refused gzip, stay as they are.
  auto file = get("/api/download?path=big.json&box=out", kDemo, {kGzip});
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_FALSE(file.headers.contains("content-encoding"));
  EXPECT_EQ(file.body, std::string(5000, '{'));
  auto refused = get("/api/manifest?box=out&path=", kDemo, {"Accept-Encoding: gzip;q=0"});
  EXPECT_FALSE(refused.headers.contains("content-encoding"));
  EXPECT_TRUE(refused.body == plainList.body);
}

TEST_F(GzipAnswerTest, SwitchedOffAnswersPlainEvenWhenAsked) {
  seed();
  auto o = qvtest::TestBridge(dir.path() / "data").accounts(testAccounts()).options();
  o.gzip = false;
  srv->stop();
  devbridge::Server plain(o);
  ASSERT_TRUE(plain.start());
  auto r = qvtest::httpGet(plain.url() + "/api/manifest?box=out&path=", kDemo, {kGzip});
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.headers.contains("content-encoding"));
  EXPECT_EQ(parse(r.body)["files"].size(), 3000u);
}

}  // namespace
}  // namespace dbtest
