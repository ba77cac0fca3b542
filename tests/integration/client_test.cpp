// The API client against a scripted HTTP server on loopback: the common
// request rules, error answers, redirects, time-outs and cancellation.
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/client.h"
#include "build_info.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// An httplib server on 127.0.0.x with an ephemeral port, run on a thread.
class ScriptServer {
 public:
  explicit ScriptServer(const char* host = "127.0.0.1") : host_(host) {}
  ~ScriptServer() { stop(); }
  void start() {
    port_ = srv.bind_to_any_port(host_);
    thread_ = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    srv.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://" + host_ + ":" + std::to_string(port_); }
  int port() const { return port_; }
  httplib::Server srv;

 private:
  std::string host_;
  int port_ = 0;
  std::thread thread_;
};

struct Seen {
  std::mutex mu;
  std::vector<httplib::Headers> requests;
  void add(const httplib::Request& r) {
    std::lock_guard lk(mu);
    requests.push_back(r.headers);
  }
  httplib::Headers last() {
    std::lock_guard lk(mu);
    return requests.empty() ? httplib::Headers{} : requests.back();
  }
  size_t count() {
    std::lock_guard lk(mu);
    return requests.size();
  }
};

Client makeClient(const std::string& url, const std::string& passcode = "") {
  return Client(Config{url, "qvb_secret_token", passcode});
}

TEST(ClientReq, CommonHeaders) {
  ScriptServer s;
  Seen seen;
  s.srv.Get("/api/share", [&](const httplib::Request& r, httplib::Response& w) {
    seen.add(r);
    w.set_content(R"({"share":{"id":"b1","can_upload":true,"limits":{"streams":4}},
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
  EXPECT_EQ(h.find("Authorization")->second, "Bearer qvb_secret_token");
  EXPECT_EQ(h.find("User-Agent")->second,
            std::string("quorvel-cli/") + kVersion + " (linux/amd64)");
  EXPECT_EQ(h.count("X-Quorvel-Passcode"), 0u) << "an empty passcode sends no header";
  EXPECT_NE(h.find("Accept-Encoding")->second.find("gzip"), std::string::npos);

  auto withPass = makeClient(s.url(), "pc");
  ASSERT_TRUE(withPass.share({}));
  EXPECT_EQ(seen.last().find("X-Quorvel-Passcode")->second, "pc");

  // Caller headers go last and replace; a Range request does not ask for gzip.
  auto resp = c.req({}, "GET", "/api/share", {}, {{"Range", "bytes=0-1"}, {"User-Agent", "x"}});
  ASSERT_TRUE(resp);
  ASSERT_TRUE((*resp)->drain());
  EXPECT_EQ(seen.last().find("User-Agent")->second, "x");
  EXPECT_EQ(seen.last().count("Accept-Encoding"), 0u);
}

TEST(ClientReq, ErrorAnswers) {
  ScriptServer s;
  std::string big = R"({"error":")" + std::string(5000, 'x') + R"("})";
  s.srv.Get("/st/(\\d+)", [&](const httplib::Request& r, httplib::Response& w) {
    int code = std::stoi(r.matches[1]);
    w.status = code;
    if (code == 399) w.set_header("Location", "");
    w.set_content("ok", "text/plain");
  });
  s.srv.Get("/html", [](const httplib::Request&, httplib::Response& w) {
    w.status = 502;
    w.set_content("  <html><body>Bad gateway</body></html>\n", "text/html");
  });
  s.srv.Get("/big", [&](const httplib::Request&, httplib::Response& w) {
    w.status = 400;
    w.set_content(big, "application/json");
  });
  s.srv.Get("/emptyerr", [](const httplib::Request&, httplib::Response& w) {
    w.status = 401;
    w.set_content(R"( {"error": "", "passcode": true} )", "application/json");
  });
  s.srv.Get("/pass", [](const httplib::Request&, httplib::Response& w) {
    w.status = 401;
    w.set_content(R"({"error": "passcode required", "passcode": true})", "application/json");
  });
  const char* retryValues[] = {"120", "0", "-5", "+7", "Wed, 21 Oct 2015 07:28:00 GMT", "1.5"};
  s.srv.Get("/retry/(\\d)", [&](const httplib::Request& r, httplib::Response& w) {
    w.status = 503;
    w.set_header("Retry-After", retryValues[std::stoi(r.matches[1])]);
    w.set_content("busy", "text/plain");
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
  auto c = makeClient("http://bridge.example.invalid");
  auto r = c.share({});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("plain http"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("qvb_secret_token"), std::string::npos);
}

TEST(ClientReq, JsonBodiesAndStreams) {
  ScriptServer s;
  std::mutex mu;
  std::string gotBody, gotType, gotLength, gotEncoding;
  s.srv.Post("/echo", [&](const httplib::Request& r, httplib::Response& w) {
    std::lock_guard lk(mu);
    gotBody = r.body;
    gotType = r.get_header_value("Content-Type");
    gotLength = r.get_header_value("Content-Length");
    gotEncoding = r.get_header_value("Transfer-Encoding");
    w.set_content(R"({"n":1})", "application/json");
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
    auto left = std::make_shared<int>(chunks);
    return [left](char* buf, size_t cap) -> Result<size_t> {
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
  auto r2 = c.req({}, "POST", "/echo", ReqBody{std::nullopt, makeStream(3)},
                  {{"Content-Length", "3000"}});
  ASSERT_TRUE(r2);
  EXPECT_EQ(gotLength, "3000");
  EXPECT_EQ(gotBody.size(), 3000u);

  // A stream that fails ends the request with its own error.
  auto bad = c.req({}, "POST", "/echo", ReqBody{std::nullopt, [](char*, size_t) -> Result<size_t> {
                                                  return err("disk on fire");
                                                }});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "disk on fire");
}

TEST(ClientReq, RedirectsKeepSecretsAtHome) {
  ScriptServer other("127.0.0.2");
  Seen otherSeen;
  other.srv.Get("/api/share", [&](const httplib::Request& r, httplib::Response& w) {
    otherSeen.add(r);
    w.set_content(R"({"share":{"id":"elsewhere"}})", "application/json");
  });
  other.start();
  ScriptServer home;
  Seen homeSeen;
  home.srv.Get("/old/api/share", [](const httplib::Request&, httplib::Response& w) {
    w.status = 308;
    w.set_header("Location", "/new/api/share");
  });
  home.srv.Get("/new/api/share", [&](const httplib::Request& r, httplib::Response& w) {
    homeSeen.add(r);
    w.set_content(R"({"share":{"id":"moved"}})", "application/json");
  });
  home.srv.Get("/away/api/share", [&](const httplib::Request&, httplib::Response& w) {
    w.status = 307;
    w.set_header("Location", other.url() + "/api/share");
  });
  home.srv.Get("/loop/api/share", [](const httplib::Request&, httplib::Response& w) {
    w.status = 302;
    w.set_header("Location", "/loop/api/share");
  });
  home.start();

  auto same = makeClient(home.url() + "/old", "pc").share({});
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->Share.ID, "moved");
  EXPECT_EQ(homeSeen.last().find("Authorization")->second, "Bearer qvb_secret_token");
  EXPECT_EQ(homeSeen.last().find("X-Quorvel-Passcode")->second, "pc");

  auto away = makeClient(home.url() + "/away", "pc").share({});
  ASSERT_TRUE(away) << away.error().message();
  EXPECT_EQ(away->Share.ID, "elsewhere");
  ASSERT_EQ(otherSeen.count(), 1u);
  EXPECT_EQ(otherSeen.last().count("Authorization"), 0u);
  EXPECT_EQ(otherSeen.last().count("X-Quorvel-Passcode"), 0u);

  auto loop = makeClient(home.url() + "/loop").share({});
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().message().find("stopped after 10 redirects"), std::string::npos);
}

TEST(ClientReq, HeaderTimeoutAndCancellation) {
  ScriptServer s;
  std::atomic<bool> release{false};
  s.srv.Get("/slow", [&](const httplib::Request&, httplib::Response& w) {
    for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(50ms);
    w.set_content("late", "text/plain");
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
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  t0 = std::chrono::steady_clock::now();
  auto rc = patient.req(stop.get_token(), "GET", "/slow");
  auto took = std::chrono::steady_clock::now() - t0;
  canceller.join();
  release = true;
  ASSERT_FALSE(rc);
  EXPECT_TRUE(rc.error().isCancelled());
  EXPECT_LT(took, 1500ms);
}

TEST(ClientReq, TransportFailureIsAnError) {
  ScriptServer s;
  s.start();
  std::string url = s.url();
  s.stop();  // nothing listens on that port now
  auto r = makeClient(url).share({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().apiError(), nullptr);
  EXPECT_NE(r.error().message().find(url), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace qv
