// Requests that must reach the bridge at most once per call: the bridge
// reads the request on a connection that an earlier request left open, and
// closes it without an answer. The transport must not send the request
// again on its own (the bridge would count a transfer twice, or store a
// batch twice); the call fails, and whether to try again is the caller's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "integration/hostile_server.h"

namespace hostile {
namespace {

class CountingSink : public qv::PlanAnswerSink {
 public:
  void have(std::string_view) override {}
  void missing(std::string_view, int64_t) override {}
  void restartHave() override {}
  void restartMissing() override {}
};

TEST(HostileOnce, ARequestReadAndLeftUnansweredIsNotSentAgain) {
  const std::string batchBody(50000, 'z');
  struct Case {
    const char* name;
    const char* method;
    const char* route;
    std::function<qv::Status(qv::Client&)> call;
  } cases[] = {
      {"upload done report", "POST", "/api/upload/done",
       [](qv::Client& c) {
         return c.reportDone({}, qv::api::Route::UploadDone, qv::DoneReq{12, 3});
       }},
      {"download done report", "POST", "/api/download/done",
       [](qv::Client& c) {
         return c.reportDone({}, qv::api::Route::DownloadDone, qv::DoneReq{12, 3});
       }},
      {"upload complete", "POST", "/api/upload/[^/]+/complete",
       [](qv::Client& c) { return c.completeUpload({}, "up-1"); }},
      {"plan", "POST", "/api/plan",
       [](qv::Client& c) {
         CountingSink sink;
         return c.plan({}, {qv::PlanFileRef{"проект/файл €.txt", std::nullopt, 5}}, sink);
       }},
      {"upload init", "POST", "/api/upload/init",
       [](qv::Client& c) -> qv::Status {
         auto r = c.uploadInit({}, qv::InitReq{"big – 1.bin", std::string(64, 'a'), 9000});
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"batch upload, a body that could go again", "POST", "/api/upload/batch",
       [&batchBody](qv::Client& c) -> qv::Status {
         auto pos = std::make_shared<size_t>(0);
         qv::ByteSource src = [&batchBody, pos](char* buf, size_t cap) -> qv::Result<size_t> {
           const size_t k = std::min(cap, batchBody.size() - *pos);
           std::memcpy(buf, batchBody.data() + *pos, k);
           *pos += k;
           return k;
         };
         auto r = c.uploadBatch(
             {}, src, [pos] { return *pos = 0, true; }, 50000, 1, 1 << 20);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> seen{0};
    ScriptedBridge bridge;
    bridge.get("/api/share", [](const http::Request&, http::Response& res) {
      res.setContent(R"({"share":{"id":"b1"}})", "application/json");
    });
    bridge.on(c.method, c.route, [&seen](const http::Request&, http::Response& res) {
      ++seen;
      res.abort = true;  // read whole, then the connection closes unanswered
    });
    bridge.start();
    auto client = bridge.client();
    // The connection the request can ride on afterwards.
    auto sh = client->share({});
    ASSERT_TRUE(sh) << sh.error().message();
    const qv::Status s = c.call(*client);
    EXPECT_FALSE(s) << "no answer came";
    EXPECT_EQ(seen.load(), 1) << "the bridge read the request that many times";
  }
}

}  // namespace
}  // namespace hostile
