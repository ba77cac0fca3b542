// The API client against a scripted HTTP server on loopback: the common
// request rules, error answers, redirects, time-outs and cancellation.
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/client.h"
#include "build_info.h"
#include "support/scripted_server.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using qvtest::ScriptedServer;
namespace http = devbridge::http;

// The requests a scripted server saw, for their header fields.
struct Seen {
  // Handlers run on the server's side while the test's own thread reads, so both the vector and
  // its size are touched only under this lock.
  std::mutex mu;
  std::vector<http::Request> requests;
  void add(const http::Request& r) {
    std::lock_guard lk(mu);
    requests.push_back(r);
  }
  // Returns a copy made under the lock, so it stays valid when a later request grows the vector.
  // When nothing has arrived it gives an empty request instead of calling back() on an empty
  // vector, so a "header is absent" check passes then too.
  http::Request last() {
    std::lock_guard lk(mu);
    return requests.empty() ? http::Request{} : requests.back();
  }
  size_t count() {
    std::lock_guard lk(mu);
    return requests.size();
  }
};

// Every client made here carries the same token, which the tests then look for in headers and in
// error texts. Leaving the passcode out is the same as having none.
Client makeClient(const std::string& url, const std::string& passcode = "") {
  return Client(Config{url, "qvb_secret_token", passcode});
}

TEST(ClientReq, CommonHeaders) {
  ScriptedServer s;
  Seen seen;
  s.get("/api/share", [&](const http::Request& r, http::Response& w) {
    seen.add(r);
    // The text after the closing brace is deliberate: share() must decode the first JSON value and
    // not fail on what follows it.
    w.setContent(R"({"share":{"id":"b1","can_upload":true,"limits":{"streams":4}},
                     "credential":{"id":"c","label":"lab"}} trailing garbage)",
                 "application/json");
  });
  s.start();

  auto c = makeClient(s.url());
  auto r = c.share({});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Share.ID, "b1");
  EXPECT_TRUE(r->Share.CanUpload);
  EXPECT_EQ(r->Share.Limits.Streams, 4);
  EXPECT_EQ(r->Credential.Label, "lab");
  auto h = seen.last();
  EXPECT_EQ(h.header("Authorization"), "Bearer qvb_secret_token");
  EXPECT_EQ(h.header("User-Agent"), std::string("quorvel-cli/") + kVersion + " (linux/amd64)");
  EXPECT_FALSE(h.hasHeader("X-Quorvel-Passcode")) << "an empty passcode sends no header";
  EXPECT_NE(h.header("Accept-Encoding").find("gzip"), std::string::npos);

  auto withPass = makeClient(s.url(), "pc");
  ASSERT_TRUE(withPass.share({}));
  EXPECT_EQ(seen.last().header("X-Quorvel-Passcode"), "pc");

  // Caller headers go last and replace; a Range request does not ask for gzip.
  auto resp = c.req({}, "GET", "/api/share", {}, {{"Range", "bytes=0-1"}, {"User-Agent", "x"}});
  ASSERT_TRUE(resp);
  ASSERT_TRUE((*resp)->drain());
  EXPECT_EQ(seen.last().header("User-Agent"), "x");
  EXPECT_FALSE(seen.last().hasHeader("Accept-Encoding"));
}

TEST(ClientReq, ErrorAnswers) {
  ScriptedServer s;
  // 10 bytes before the x's and 2 after make 5012 bytes, so a reader that stops at 4096 loses the
  // closing quote and brace. The message is then the raw piece, not the value of "error".
  std::string big = R"({"error":")" + std::string(5000, 'x') + R"("})";
  s.get("/st/(\\d+)", [&](const http::Request& r, http::Response& w) {
    int code = std::stoi(r.matches[1]);
    w.status = code;
    // 399 is the last status below the error range. Its Location is present but empty, and the
    // request must still succeed with the answer itself instead of failing over a redirect to
    // nowhere.
    if (code == 399) w.setHeader("Location", "");
    w.setContent("ok", "text/plain");
  });
  s.get("/html", [](const http::Request&, http::Response& w) {
    // The body starts with spaces and ends with a newline to show that a text which is not JSON
    // becomes the message with its outer white space trimmed.
    w.status = 502;
    w.setContent("  <html><body>Bad gateway</body></html>\n", "text/html");
  });
  s.get("/big", [&](const http::Request&, http::Response& w) {
    w.status = 400;
    w.setContent(big, "application/json");
  });
  // With an empty "error" the JSON does not count as an error answer: the message falls back to
  // the whole trimmed body, and the passcode flag stays false although the body says true.
  s.get("/emptyerr", [](const http::Request&, http::Response& w) {
    w.status = 401;
    w.setContent(R"( {"error": "", "passcode": true} )", "application/json");
  });
  s.get("/pass", [](const http::Request&, http::Response& w) {
    w.status = 401;
    w.setContent(R"({"error": "passcode required", "passcode": true})", "application/json");
  });
  // The digit in the path is the index into this list, and wantRetry below follows the same order.
  // Only a whole, non-negative number counts: "120" gives 120 and "+7" gives 7, while "-5", the
  // date and "1.5" all give 0. A new value also needs an entry in wantRetry and a higher loop
  // bound.
  const char* retryValues[] = {"120", "0", "-5", "+7", "Wed, 21 Oct 2015 07:28:00 GMT", "1.5"};
  s.get("/retry/(\\d)", [&](const http::Request& r, http::Response& w) {
    w.status = 503;
    w.setHeader("Retry-After", retryValues[std::stoi(r.matches[1])]);
    w.setContent("busy", "text/plain");
  });
  s.start();
  auto c = makeClient(s.url());

  EXPECT_TRUE(c.req({}, "GET", "/st/399"));
  auto e400 = c.req({}, "GET", "/st/400");
  ASSERT_FALSE(e400);
  ASSERT_NE(e400.error().apiError(), nullptr);
  EXPECT_EQ(e400.error().apiError()->Status, 400);
  EXPECT_EQ(e400.error().message(), "ok (HTTP 400)");

  auto html = c.req({}, "GET", "/html");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().message(), "<html><body>Bad gateway</body></html> (HTTP 502)");

  auto b = c.req({}, "GET", "/big");
  ASSERT_FALSE(b);
  const ApiError* a = b.error().apiError();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Message, big.substr(0, 4096)) << "a cut JSON body is not JSON";
  EXPECT_FALSE(a->Passcode);

  auto ee = c.req({}, "GET", "/emptyerr");
  ASSERT_FALSE(ee);
  EXPECT_EQ(ee.error().apiError()->Message, R"({"error": "", "passcode": true})");
  EXPECT_FALSE(ee.error().apiError()->Passcode);

  auto p = c.share({});  // no route: 404 with an empty body
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), " (HTTP 404)");

  auto pc = c.req({}, "GET", "/pass");
  ASSERT_FALSE(pc);
  EXPECT_TRUE(pc.error().apiError()->Passcode);
  EXPECT_EQ(pc.error().message(), "passcode required (HTTP 401)");

  int64_t wantRetry[] = {120, 0, 0, 7, 0, 0};
  for (int i = 0; i < 6; ++i) {
    auto x = c.req({}, "GET", "/retry/" + std::to_string(i));
    ASSERT_FALSE(x);
    ASSERT_NE(x.error().apiError(), nullptr) << x.error().message();
    EXPECT_EQ(x.error().apiError()->Retry.count(), wantRetry[i]) << retryValues[i];
  }
}

TEST(ClientReq, PlainHttpOnlyToLoopback) {
  // Names under .invalid never resolve, so a client without the check would still fail here, but
  // with a lookup error. That is why the test looks for the "plain http" text and not just for a
  // failure.
  auto c = makeClient("http://bridge.example.invalid");
  auto r = c.share({});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("plain http"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("qvb_secret_token"), std::string::npos);
}

TEST(ClientReq, JsonBodiesAndStreams) {
  ScriptedServer s;
  std::mutex mu;
  // Each request to /echo overwrites these, so the checks on one request must come before the next
  // one is sent.
  std::string gotBody, gotType, gotLength, gotEncoding;
  s.post("/echo", [&](const http::Request& r, http::Response& w) {
    std::lock_guard lk(mu);
    gotBody = r.body;
    gotType = r.header("Content-Type");
    gotLength = r.header("Content-Length");
    gotEncoding = r.header("Transfer-Encoding");
    w.setContent(R"({"n":1})", "application/json");
  });
  s.start();
  auto c = makeClient(s.url());
  qv::json ans;
  ASSERT_TRUE(c.json({}, "POST", "/echo", dumpJson(qv::json{{"b", "<&>"}, {"a", 1}}), &ans));
  EXPECT_EQ(gotBody, R"({"a":1,"b":"\u003c\u0026\u003e"})");
  EXPECT_EQ(gotType, "application/json");
  EXPECT_EQ(gotLength, std::to_string(gotBody.size()));
  EXPECT_EQ(ans["n"], 1);

  // A stream without a length goes chunked; with Content-Length it is announced.
  auto makeStream = [](int chunks) {
    // The count sits behind a shared pointer so that copies of the returned lambda all run down
    // the same number instead of each starting afresh.
    auto left = std::make_shared<int>(chunks);
    return [left](char* buf, size_t cap) -> Result<size_t> {
      // Zero bytes marks the end of the stream. Until then a call yields up to 1000 bytes, so five
      // chunks make the 5000 bytes expected below, provided the caller's buffer holds at least
      // 1000.
      if (*left == 0) return 0;
      --*left;
      size_t n = std::min<size_t>(cap, 1000);
      std::memset(buf, 'z', n);
      return n;
    };
  };
  auto r1 = c.req({}, "POST", "/echo", ReqBody{std::nullopt, makeStream(5)});
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(gotBody, std::string(5000, 'z'));
  EXPECT_EQ(gotEncoding, "chunked");
  // The announced length has to match what the stream yields: 3 chunks of 1000 bytes are the 3000
  // in the header.
  auto r2 = c.req({}, "POST", "/echo", ReqBody{std::nullopt, makeStream(3)},
                  {{"Content-Length", "3000"}});
  ASSERT_TRUE(r2);
  EXPECT_EQ(gotLength, "3000");
  EXPECT_EQ(gotBody.size(), 3000u);

  // A stream that fails ends the request with its own error.
  auto bad = c.req({}, "POST", "/echo", ReqBody{std::nullopt, [](char*, size_t) -> Result<size_t> {
                                                  return err("disk on fire");
                                                }});
  // The callback's own error must reach the caller word for word, not hidden behind a transport
  // message about an aborted upload.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "disk on fire");
}

TEST(ClientReq, RedirectsKeepSecretsAtHome) {
  ScriptedServer other({.host = "127.0.0.2"});
  Seen otherSeen;
  other.get("/api/share", [&](const http::Request& r, http::Response& w) {
    otherSeen.add(r);
    w.setContent(R"({"share":{"id":"elsewhere"}})", "application/json");
  });
  other.start();
  ScriptedServer home;
  Seen homeSeen;
  home.get("/old/api/share", [](const http::Request&, http::Response& w) {
    w.status = 308;
    w.setHeader("Location", "/new/api/share");
  });
  home.get("/new/api/share", [&](const http::Request& r, http::Response& w) {
    homeSeen.add(r);
    w.setContent(R"({"share":{"id":"moved"}})", "application/json");
  });
  home.get("/away/api/share", [&](const http::Request&, http::Response& w) {
    w.status = 307;
    w.setHeader("Location", other.url() + "/api/share");
  });
  // This route points back at itself, so nothing but the client's own limit on redirects can end
  // the chain.
  home.get("/loop/api/share", [](const http::Request&, http::Response& w) {
    w.status = 302;
    w.setHeader("Location", "/loop/api/share");
  });
  home.start();

  // The path in the base URL stays in front of /api/share, so /old, /away and /loop each choose
  // one of the redirect routes above.
  auto same = makeClient(home.url() + "/old", "pc").share({});
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->Share.ID, "moved");
  EXPECT_EQ(homeSeen.last().header("Authorization"), "Bearer qvb_secret_token");
  EXPECT_EQ(homeSeen.last().header("X-Quorvel-Passcode"), "pc");

  auto away = makeClient(home.url() + "/away", "pc").share({});
  ASSERT_TRUE(away) << away.error().message();
  EXPECT_EQ(away->Share.ID, "elsewhere");
  // This has to hold before the two checks after it: if the request had never arrived, last()
  // would return an empty request and the missing headers would prove nothing.
  ASSERT_EQ(otherSeen.count(), 1u);
  EXPECT_FALSE(otherSeen.last().hasHeader("Authorization"));
  EXPECT_FALSE(otherSeen.last().hasHeader("X-Quorvel-Passcode"));

  auto loop = makeClient(home.url() + "/loop").share({});
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().message().find("stopped after 10 redirects"), std::string::npos);
}

TEST(ClientReq, HeaderTimeoutAndCancellation) {
  ScriptedServer s;
  std::atomic<bool> release{false};
  s.get("/slow", [&](const http::Request&, http::Response& w) {
    // Unreleased, the handler holds its answer for 100 x 50 ms, about 5 s. That is longer than
    // both time limits checked below, so a client that simply waited for the answer would fail
    // them.
    for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(50ms);
    w.setContent("late", "text/plain");
  });
  s.start();

  HttpOptions quick;
  quick.headerTimeout = 300ms;
  Client c(Config{s.url(), "qvb_t", ""}, quick);
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.req({}, "GET", "/slow");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("timeout awaiting response headers"), std::string::npos)
      << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  auto patient = makeClient(s.url());
  std::stop_source stop;
  // The stop comes from another thread because req() blocks this one. At 200 ms the request should
  // already be waiting for the headers that /slow holds back.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  t0 = std::chrono::steady_clock::now();
  auto rc = patient.req(stop.get_token(), "GET", "/slow");
  auto took = std::chrono::steady_clock::now() - t0;
  // Join before any assertion: ASSERT_* returns from the test, and destroying a thread that is
  // still joinable ends the whole process.
  canceller.join();
  // Lets handlers that are still sleeping finish at their next 50 ms step, instead of holding up
  // the server's shutdown.
  release = true;
  ASSERT_FALSE(rc);
  EXPECT_TRUE(rc.error().isCancelled());
  EXPECT_LT(took, 1500ms);
}

TEST(ClientReq, TransportFailureIsAnError) {
  ScriptedServer s;
  // Starting and then stopping the server yields a well-formed loopback URL whose port was free a
  // moment ago, so the connection is refused at once.
  s.start();
  std::string url = s.url();
  s.stop();  // nothing listens on that port now
  auto r = makeClient(url).share({});
  ASSERT_FALSE(r);
  // No HTTP answer came, so there is no status to report; callers tell a transport failure from a
  // refusal by this null pointer.
  EXPECT_EQ(r.error().apiError(), nullptr);
  EXPECT_NE(r.error().message().find(url), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace qv
