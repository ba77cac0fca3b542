// A bridge address that nginx redirects: to another path of the same host
// (a whole push and pull still works, streamed bodies included), to another
// host (which never sees the token or the passcode), and from https to plain
// http (refused).
#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "transport/transport_fixture.h"

using qv::api::Route;

namespace transport {
namespace {

class RedirectTest : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    if (HasFatalFailure()) return;
    other = nginx->addSite(bridgeSite());  // reached as "localhost": another host
    NginxSite plain = bridgeSite();
    plain.tls = false;
    plainPort = nginx->addSite(plain);
    // A bridge on this machine over plain http whose /off/... leads off it,
    // still over plain http.
    NginxSite off = bridgeSite(false,
                               "    location ~ ^/off(/.*)$ { return 307 "
                               "http://bridge.example.invalid$1$is_args$args; }\n");
    off.tls = false;
    offPort = nginx->addSite(off);
    h2 = addRedirecting(true);
    h1 = addRedirecting(false);
    startNginx();
  }

  // A front end that also redirects: /r307/... and /r308/... to /... at
  // once; /late/... to /... only once the whole request body is in (nginx
  // reads it before it asks the bridge, which knows no such path);
  // /away/... to the other host; /plain/... to plain http.
  int addRedirecting(bool http2) {
    const int self = qvtest::freePort();
    NginxSite s = bridgeSite(
        http2, fmt::format("    location ~ ^/r307(/.*)$ {{ return 307 $1$is_args$args; }}\n"
                           "    location ~ ^/r308(/.*)$ {{ return 308 $1$is_args$args; }}\n"
                           "    location ~ ^/late(/.*)$ {{\n"
                           "      set $target $1$is_args$args;\n"
                           "      proxy_request_buffering on;\n"
                           "      proxy_intercept_errors on;\n"
                           // The bridge's "no such path" must not be cut to the range.
                           "      proxy_set_header Range \"\";\n"
                           "      error_page 404 =307 https://127.0.0.1:{0}$target;\n"
                           "      proxy_pass http://bridge;\n"
                           "    }}\n"
                           "    location ~ ^/away(/.*)$ {{\n"
                           "      return 307 https://localhost:{1}$1$is_args$args;\n"
                           "    }}\n"
                           "    location ~ ^/plain(/.*)$ {{\n"
                           "      return 308 http://127.0.0.1:{2}$1$is_args$args;\n"
                           "    }}\n",
                           self, other, plainPort));
    s.port = self;
    return nginx->addSite(std::move(s));
  }

  // Lines of the site logged since `from` lines of the whole log.
  std::vector<NginxRequest> since(size_t from, int port) {
    auto all = nginx->requests();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())));
    return onPort(all, port);
  }

  int other = 0, plainPort = 0, offPort = 0, h2 = 0, h1 = 0;
};

TEST_F(RedirectTest, SameHostRedirectCarriesWholePushAndPull) {
  struct Case {
    const char* name;
    int port;
    const char* prefix;
    int code;
  } cases[] = {
      {"307 over http2", h2, "/r307", 307},
      {"308 over http2", h2, "/r308", 308},
      {"307 over http1", h1, "/r307", 307},
      {"308 over http1", h1, "/r308", 308},
      // Every body has gone out in full when the redirect comes, so each
      // one is sent again from its start.
      {"307 after the body over http2", h2, "/late", 307},
      {"307 after the body over http1", h1, "/late", 307},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = nginx->requests().size();
    pushAndPull(fmt::format("https://127.0.0.1:{}{}", c.port, c.prefix), c.name);
    if (HasFatalFailure()) return;
    std::vector<NginxRequest> redirected, direct;
    for (const auto& l : since(before, c.port))
      (l.uri.starts_with(std::string(c.prefix) + "/") ? redirected : direct).push_back(l);
    bool batch = false, part = false, ranged = false;
    for (const auto& l : redirected) {
      EXPECT_EQ(l.status, c.code) << l.method << " " << l.uri;
      batch |= l.method == "POST" && l.uri.ends_with("/api/upload/batch");
      part |= l.method == "PUT" && l.uri.find("/part/") != std::string::npos;
      ranged |= !l.range.empty();
    }
    EXPECT_TRUE(batch && part && ranged) << "streamed, sized and ranged requests were redirected";
    for (const auto& l : direct) {
      EXPECT_TRUE(l.uri.starts_with("/api/")) << l.uri;
      EXPECT_LT(l.status, 400) << l.method << " " << l.uri;
      EXPECT_TRUE(l.authorization && l.passcode);
    }
    // Each request went to the old address once and then to the new one.
    EXPECT_EQ(redirected.size(), direct.size());
  }
}

// Only whether it worked.
template <class T>
qv::Status outcome(const qv::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// A streamed body of n random bytes in reads of at most 16 KiB; counts how
// many bytes were taken.
struct TestStream {
  explicit TestStream(size_t n) : bytes(n, '\0') {
    std::mt19937 rng(7);
    for (auto& b : bytes) b = static_cast<char>(rng());
  }
  qv::ReqBody body(bool rewindable) {
    qv::ReqBody b;
    b.stream = [this](char* buf, size_t cap) -> qv::Result<size_t> {
      const size_t k = std::min({cap, size_t(16384), bytes.size() - pos});
      std::memcpy(buf, bytes.data() + pos, k);
      pos += k;
      taken += k;
      return k;
    };
    if (rewindable)
      b.rewind = [this] {
        pos = 0;
        return true;
      };
    return b;
  }
  std::string bytes;
  size_t pos = 0;
  size_t taken = 0;
};

TEST_F(RedirectTest, RedirectToAnotherHostCarriesNoSecrets) {
  auto c = client(fmt::format("https://127.0.0.1:{}/away", h2));
  TestStream data(300000);
  struct Case {
    const char* name;
    std::function<qv::Status()> call;
  } cases[] = {
      {"GET", [&] { return outcome(c->share({})); }},
      {"POST with a JSON body",
       [&] {
         qv::json ans;
         return c->json({}, "POST", "/api/plan", R"({"files":[{"path":"x","size":1}]})", &ans);
       }},
      {"POST with a streamed body",
       [&] {
         data.pos = 0;
         auto r = c->req({}, "POST", "/api/upload/batch", data.body(true),
                         {{"Content-Type", "application/zstd"}, {"X-Batch-Files", "1"}});
         return outcome(r);
       }},
      {"PUT with a sized body",
       [&] {
         data.pos = 0;
         auto r = c->req({}, "PUT", "/api/upload/none/part/0", data.body(true),
                         {{"Content-Length", std::to_string(data.bytes.size())},
                          {"X-Part-Sha256", std::string(64, '0')}});
         return outcome(r);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const size_t before = nginx->requests().size();
    qv::Status st = k.call();
    // Without the token the bridge behind the other host turns it away.
    ASSERT_FALSE(st);
    ASSERT_TRUE(st.error().apiError()) << st.error().message();
    EXPECT_EQ(st.error().apiError()->Status, 401);
    const auto first = since(before, h2);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].status, 307);
    EXPECT_TRUE(first[0].authorization && first[0].passcode);
    const auto second = since(before, other);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].host, "localhost");
    EXPECT_EQ(second[0].method, first[0].method);
    EXPECT_FALSE(second[0].authorization);
    EXPECT_FALSE(second[0].passcode);
  }
}

TEST_F(RedirectTest, HttpsToPlainHttpIsRefused) {
  const fs::path local = dir.path() / "local" / "plain";
  writeTree(local, {{"a.txt", "a\n"}});
  for (int port : {h2, h1}) {
    SCOPED_TRACE(port);
    auto st = push(fmt::format("https://127.0.0.1:{}/plain", port), {local.string()});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("refusing to follow a redirect from https to http"),
              std::string::npos)
        << st.error().message();
  }
  EXPECT_TRUE(onPort(nginx->requests(), plainPort).empty());
  EXPECT_EQ(bridgeRequests(), 0u);
}

TEST_F(RedirectTest, PlainHttpRedirectOffThisMachineIsRefused) {
  // Plain http is allowed to a loopback bridge only; a redirect from there
  // to another host over plain http meets the same rule, or the proxy of
  // the environment would carry the request's bytes off in clear text.
  qvtest::Tinyproxy proxy(dir.path() / "proxy");
  auto started = proxy.start();
  ASSERT_TRUE(started) << started.error().message();
  ScopedEnv viaProxy("http_proxy", proxy.url());
  auto c = client(fmt::format("http://127.0.0.1:{}/off", offPort));
  TestStream data(100000);
  struct Case {
    const char* name;
    std::function<qv::Status()> call;
  } cases[] = {
      {"GET", [&] { return outcome(c->share({})); }},
      {"POST with a JSON body",
       [&] {
         qv::json ans;
         return c->json({}, "POST", "/api/plan", R"({"files":[{"path":"x","size":1}]})", &ans);
       }},
      {"POST with a streamed body",
       [&] {
         data.pos = 0;
         auto r = c->req({}, "POST", "/api/upload/batch", data.body(true),
                         {{"Content-Type", "application/zstd"}, {"X-Batch-Files", "1"}});
         return outcome(r);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const size_t before = nginx->requests().size();
    const qv::Status st = k.call();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(
                  "refusing to follow a redirect to plain http on bridge.example.invalid"),
              std::string::npos)
        << st.error().message();
    const auto first = since(before, offPort);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].status, 307);
  }
  EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().front();
}

TEST_F(RedirectTest, EveryRedirectOfManyConcurrentRequestsIsFollowed) {
  // Streams at once, request after request, each answered first with a
  // redirect: none may lose its way.
  for (int port : {h2, h1}) {
    SCOPED_TRACE(port);
    auto c = client(fmt::format("https://127.0.0.1:{}/r307", port));
    std::atomic<int> failed{0};
    std::string firstError;
    std::mutex mu;
    {
      std::vector<std::jthread> streams;
      for (int t = 0; t < 6; ++t)
        streams.emplace_back([&] {
          for (int i = 0; i < 40; ++i) {
            qv::json ans;
            auto r = c->json({}, "POST", "/api/plan", R"({"files":[{"path":"x","size":1}]})", &ans);
            if (!r) {
              std::lock_guard lk(mu);
              if (failed++ == 0) firstError = r.error().message();
            }
          }
        });
    }
    EXPECT_EQ(failed.load(), 0) << firstError;
  }
}

TEST_F(RedirectTest, StreamThatCannotStartAgainIsRefusedClearly) {
  // The redirect comes once the whole body went out; a source without a
  // way back to its start cannot send it again.
  auto c = client(fmt::format("https://127.0.0.1:{}/late", h2));
  TestStream data(100000);
  auto r = c->req({}, "POST", "/api/upload/batch", data.body(false),
                  {{"Content-Type", "application/zstd"}, {"X-Batch-Files", "1"}});
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  EXPECT_EQ(data.taken, data.bytes.size());
  EXPECT_NE(
      m.find(fmt::format("redirected the upload to https://127.0.0.1:{}/api/upload/batch", h2)),
      std::string::npos)
      << m;
  EXPECT_NE(m.find("use that address as the bridge URL"), std::string::npos) << m;
  EXPECT_EQ(srv->log().count(Route::UploadBatch), 0);

  // The same body with a way back goes again in full.
  data.pos = data.taken = 0;
  r = c->req({}, "POST", "/api/upload/batch", data.body(true),
             {{"Content-Type", "application/zstd"}, {"X-Batch-Files", "1"}});
  EXPECT_EQ(data.taken, 2 * data.bytes.size());
  EXPECT_EQ(srv->log().count(Route::UploadBatch),
            1);  // a damaged archive: refused, but it got there
}

}  // namespace
}  // namespace transport
