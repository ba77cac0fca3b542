// The local bridge's HTTP layer over real connections: keep-alive and
// pipelining, chunked bodies, 100-continue, refused heads, clients that
// vanish, the connection bound, stop() with idle and stalled clients, TLS.
// Most requests are written by hand on a raw socket, so that the bytes on
// the wire are exactly the ones under test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "devbridge/http/server.h"
#include "hash/sha256.h"
#include "local_bridge/fixture.h"
#include "support/tls_ca.h"

using qv::api::Route;

namespace dbtest {
namespace {

using qv::sha256Hex;
using namespace std::chrono_literals;

struct Answer {
  int status = 0;                              // 0: the connection ended before a whole answer
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A client connection that writes raw bytes and reads answers.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{20, 0};  // a hung server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() { close(); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view s) {
    while (!s.empty()) {
      ssize_t w = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      s.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }

  // The next answer (a "100 Continue" counts as one).
  Answer answer() {
    Answer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return a;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    int status = std::atoi(line.substr(9, 3).c_str());
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      a.headers[name] = line.substr(std::min(line.size(), colon + 2));
    }
    if (status == 100) {
      a.status = 100;
      return a;
    }
    if (a.headers.count("content-length")) {
      size_t n = std::stoul(a.headers["content-length"]);
      while (buf_.size() < n) {
        if (!fill()) return a;
      }
      a.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (a.headers["transfer-encoding"] == "chunked") {
      for (;;) {
        size_t nl;
        while ((nl = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return a;
        }
        size_t n = std::stoul(buf_.substr(0, nl), nullptr, 16);
        while (buf_.size() < nl + 2 + n + 2) {
          if (!fill()) return a;
        }
        a.body += buf_.substr(nl + 2, n);
        buf_.erase(0, nl + 2 + n + 2);
        if (n == 0) break;
      }
    }
    a.status = status;
    return a;
  }

  // Everything until the server closes the connection.
  std::string rest() {
    while (fill()) {
    }
    return std::exchange(buf_, "");
  }

  // True when the server has closed the connection and sent nothing more.
  bool closedByServer() {
    if (!buf_.empty()) return false;
    char c;
    ssize_t r = ::recv(fd_, &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }

  // True when nothing arrives for d.
  bool quietFor(std::chrono::milliseconds d) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
  }

 private:
  bool fill() {
    char b[65536];
    ssize_t r = ::recv(fd_, b, sizeof b, 0);
    if (r <= 0) return false;
    buf_.append(b, static_cast<size_t>(r));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string auth() {
  return std::string("Authorization: Bearer ") + kDemo + "\r\n";
}

std::string getShare(const std::string& extra = "") {
  return "GET /api/share HTTP/1.1\r\nHost: t\r\n" + auth() + extra + "\r\n";
}

std::string chunked(const std::string& data, size_t piece, const std::string& ext = "") {
  std::string out;
  for (size_t off = 0; off < data.size(); off += piece) {
    std::string p = data.substr(off, piece);
    out += fmt::format("{:x}{}\r\n", p.size(), ext) + p + "\r\n";
  }
  return out;
}

// Waits (polling) until the request log holds an entry that pred accepts.
template <class P>
std::optional<devbridge::LoggedRequest> waitForLog(devbridge::Server& s, P pred) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : s.log().entries()) {
      if (pred(e)) return e;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The upload/init body for data at path.
std::string initUpload(const std::string& path, const std::string& data) {
  json init = {{"path", path}, {"sha256", sha256Hex(data)}, {"size", data.size()}};
  return init.dump();
}

TEST_F(DevbridgeTest, HttpKeepAlivePipeliningAndClose) {
  Raw c(srv->port());
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(getShare()));
    auto a = c.answer();
    ASSERT_EQ(a.status, 200) << i;
    EXPECT_EQ(parse(a.body)["share"]["id"], "demo");
    EXPECT_EQ(a.headers.count("connection"), 0u);
  }
  // Three requests in one write, one with a body: three answers in order.
  std::string plan = R"({"files":[{"path":"p.txt","size":3}]})";
  ASSERT_TRUE(
      c.send(getShare() + "POST /api/plan HTTP/1.1\r\n" + auth() +
             "Content-Type: application/json\r\nContent-Length: " + std::to_string(plan.size()) +
             "\r\n\r\n" + plan + "GET /api/nope HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.answer().status, 200);
  auto p = c.answer();
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(parse(p.body)["missing"][0]["path"], "p.txt");
  auto nf = c.answer();
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(parse(nf.body)["error"], "no such endpoint");
  // The client asks to close: the answer says so and the server closes.
  ASSERT_TRUE(c.send(getShare("Connection: close\r\n")));
  auto last = c.answer();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.headers["connection"], "close");
  EXPECT_TRUE(c.closedByServer());
  EXPECT_EQ(srv->log().count(Route::Share, 200), 5);

  // HTTP/1.0 closes after one answer unless asked otherwise.
  Raw old(srv->port());
  ASSERT_TRUE(old.send("GET /api/cli HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old.answer().status, 200);
  EXPECT_TRUE(old.closedByServer());
}

TEST_F(DevbridgeTest, HttpChunkedRequestBodies) {
  // A batch in chunks of odd sizes with extensions and a trailer.
  std::vector<TarFile> files = {{"c/a.txt", std::string(70000, 'a')}, {"c/b.txt", "bee"}};
  std::string tar = zstdTarOf(files);
  Raw c(srv->port());
  ASSERT_TRUE(c.send("POST /api/upload/batch HTTP/1.1\r\n" + auth() +
                     "Content-Type: application/zstd\r\nContent-Encoding: zstd\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n" +
                     chunked(tar, 333, ";n=1") + "0\r\nX-Check: 1\r\n\r\n"));
  auto a = c.answer();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(parse(a.body)["files"][1]["sha256"], sha256Hex("bee"));
  auto entries = srv->log().entries();
  EXPECT_EQ(entries.back().bytesIn, static_cast<int64_t>(tar.size()));

  // A part in chunks on the same connection, then a JSON body in chunks.
  std::string data(2500, 'q');
  auto init = parse(post("/api/upload/init", initUpload("c/big.bin", data)).body);
  std::string id = init["upload_id"];
  std::string part = data.substr(0, 1000);
  ASSERT_TRUE(c.send("PUT /api/upload/" + id + "/part/0 HTTP/1.1\r\n" + auth() +
                     "X-Part-Sha256: " + sha256Hex(part) +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(part, 64) + "0\r\n\r\n"));
  EXPECT_EQ(c.answer().status, 200);
  std::string plan = R"({"files":[{"path":"c/b.txt","size":3}]})";
  ASSERT_TRUE(c.send("POST /api/plan HTTP/1.1\r\n" + auth() + "Transfer-Encoding: chunked\r\n\r\n" +
                     chunked(plan, 5) + "0\r\n\r\n"));
  auto p = c.answer();
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(parse(p.body)["have"], json({"c/b.txt"}));
  EXPECT_EQ(srv->log().partsUploaded(id), (std::vector<int64_t>{0}));

  // A malformed size line: a 400 with an error text, and the connection
  // closes (its framing is lost); the server goes on.
  struct Case {
    const char* name;
    std::string request;
  } bad[] = {
      {"part, size not hex", "PUT /api/upload/" + id + "/part/1 HTTP/1.1\r\n" + auth() +
                                 "X-Part-Sha256: " + sha256Hex(part) +
                                 "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + part +
                                 "\r\n0\r\n\r\n"},
      {"plan, size line too long", "POST /api/plan HTTP/1.1\r\n" + auth() +
                                       "Transfer-Encoding: chunked\r\n\r\n5;" +
                                       std::string(8000, 'x') + "\r\n{}\r\n"},
      {"batch, data longer than its size",
       "POST /api/upload/batch HTTP/1.1\r\n" + auth() +
           "Transfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n"},
  };
  for (const auto& b : bad) {
    Raw r(srv->port());
    ASSERT_TRUE(r.send(b.request));
    auto ans = r.answer();
    EXPECT_EQ(ans.status, 400) << b.name << ": " << ans.body;
    EXPECT_TRUE(parse(ans.body)["error"].is_string()) << b.name;
    EXPECT_EQ(ans.headers["connection"], "close") << b.name;
    EXPECT_TRUE(r.closedByServer()) << b.name;
  }
  EXPECT_EQ(srv->log().partsUploaded(id), (std::vector<int64_t>{0}));
  EXPECT_EQ(get("/api/share").status, 200);
}

TEST_F(DevbridgeTest, HttpExpectContinue) {
  std::string data(2000, 'e');
  auto init = parse(post("/api/upload/init", initUpload("e.bin", data)).body);
  std::string id = init["upload_id"];
  std::string part = data.substr(0, 1000);
  Raw c(srv->port());
  // The client waits: "100 Continue" first, the answer after the body.
  ASSERT_TRUE(c.send("PUT /api/upload/" + id + "/part/0 HTTP/1.1\r\n" + auth() + "X-Part-Sha256: " +
                     sha256Hex(part) + "\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.answer().status, 100);
  ASSERT_TRUE(c.send(part));
  EXPECT_EQ(c.answer().status, 200);
  // A route that takes its body whole also asks for it.
  std::string plan = R"({"files":[]})";
  ASSERT_TRUE(c.send("POST /api/plan HTTP/1.1\r\n" + auth() + "Content-Length: " +
                     std::to_string(plan.size()) + "\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.answer().status, 100);
  ASSERT_TRUE(c.send(plan));
  EXPECT_EQ(c.answer().status, 200);
  // The same connection still works without the expectation.
  ASSERT_TRUE(c.send(getShare()));
  EXPECT_EQ(c.answer().status, 200);

  // Answered without its body (no such route): no "100 Continue", and the
  // connection closes, since the client may or may not send the body now.
  Raw n(srv->port());
  ASSERT_TRUE(n.send(
      "POST /api/nothing HTTP/1.1\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n"));
  auto a = n.answer();
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.headers["connection"], "close");
  EXPECT_TRUE(n.closedByServer());

  // Without the expectation a small unread body is read through and the
  // connection stays.
  Raw k(srv->port());
  ASSERT_TRUE(k.send("POST /api/nothing HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + getShare()));
  EXPECT_EQ(k.answer().status, 404);
  EXPECT_EQ(k.answer().status, 200);
}

TEST_F(DevbridgeTest, HttpRefusedHeadsAnswerAndClose) {
  std::string many = "GET /api/share HTTP/1.1\r\n";
  for (int i = 0; i < 150; ++i) many += "X-F" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"header too large",
       "GET /api/share HTTP/1.1\r\nX-Big: " + std::string(80 * 1024, 'b') + "\r\n\r\n", 431},
      {"head never ends", "GET /api/share HTTP/1.1\r\nX-Big: " + std::string(80 * 1024, 'b'), 431},
      {"too many fields", many + "\r\n", 431},
      {"garbage", "\x16\x03\x01 hello\r\n\r\n", 400},
      {"HTTP/2.0", "GET /api/share HTTP/2.0\r\n\r\n", 505},
      {"gzip body", "POST /api/plan HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"length and chunked",
       "POST /api/plan HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"bad length", "POST /api/plan HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Raw r(srv->port());
    ASSERT_TRUE(r.send(c.request)) << c.name;
    auto a = r.answer();
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_TRUE(parse(a.body)["error"].is_string()) << c.name << ": " << a.body;
    EXPECT_EQ(a.headers["connection"], "close") << c.name;
    EXPECT_TRUE(r.closedByServer()) << c.name;
  }
  // Each refusal is in the log, without a route; the server goes on.
  int64_t refused = 0;
  for (const auto& e : srv->log().entries()) {
    if (!e.route && e.status >= 400) ++refused;
  }
  EXPECT_EQ(refused, static_cast<int64_t>(std::size(cases)));
  EXPECT_EQ(get("/api/share").status, 200);
}

TEST_F(DevbridgeTest, HttpClientsThatGoAway) {
  std::string data(3000, 'g');
  auto init = parse(post("/api/upload/init", initUpload("g.bin", data)).body);
  std::string id = init["upload_id"];
  {
    // Gone in the middle of a part's body.
    Raw r(srv->port());
    ASSERT_TRUE(r.send("PUT /api/upload/" + id + "/part/1 HTTP/1.1\r\n" + auth() +
                       "X-Part-Sha256: " + sha256Hex(data.substr(1000, 1000)) +
                       "\r\nContent-Length: 1000\r\n\r\n" + data.substr(1000, 10)));
  }
  auto cut = waitForLog(*srv, [](const auto& e) { return e.route == Route::UploadPart; });
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 400);
  EXPECT_EQ(cut->bytesIn, 10);
  {
    // Gone in the middle of a head, and right after a request without
    // reading the answer (a large file, so the server is still sending).
    Raw h(srv->port());
    ASSERT_TRUE(h.send("GET /api/share HTTP/1.1\r\nHost: "));
    ASSERT_TRUE(srv->putFile(kDemo, Box::out, "large.bin", std::string(8 << 20, 'L')));
    Raw d(srv->port());
    ASSERT_TRUE(d.send("GET /api/download?box=out&path=large.bin HTTP/1.1\r\n" + auth() + "\r\n"));
  }
  auto dl = waitForLog(*srv, [](const auto& e) { return e.route == Route::Download; });
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->status, 200);
  // None of it took the server down, nor the part that was cut.
  auto again = get("/api/download?box=out&path=large.bin");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body.size(), size_t(8) << 20);
  EXPECT_TRUE(srv->log().partsUploaded(id).empty());
}

TEST(DevbridgeHttp, StopEndsIdleAndStalledConnectionsAndLeavesNoThreads) {
  qvtest::TempDir dir;
  int before = threadCount();
  {
    devbridge::Server s(qvtest::TestBridge(dir.path() / "data").accounts(testAccounts()).options());
    ASSERT_TRUE(s.start());
    json init = {{"path", "s.bin"}, {"sha256", sha256Hex(std::string(1500, 's'))}, {"size", 1500}};
    auto r = qvtest::httpPost(s.url() + "/api/upload/init", kDemo, init.dump());
    std::string id = parse(r.body)["upload_id"];

    Raw idle(s.port());
    ASSERT_TRUE(idle.send(getShare()));
    ASSERT_EQ(idle.answer().status, 200);
    Raw silent(s.port());  // connected, never a byte
    Raw stalled(s.port());
    ASSERT_TRUE(stalled.send("PUT /api/upload/" + id + "/part/0 HTTP/1.1\r\n" + auth() +
                             "X-Part-Sha256: " + sha256Hex(std::string(1000, 's')) +
                             "\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n"));
    // "100 Continue" comes when the handler reads the body: it is waiting
    // for the bytes now.
    ASSERT_EQ(stalled.answer().status, 100);
    ASSERT_TRUE(stalled.send(std::string(10, 's')));
    EXPECT_GT(threadCount(), before);

    auto stopped = std::async(std::launch::async, [&] { s.stop(); });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "stop() hangs";
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_EQ(stalled.answer().status, 0);
    s.stop();  // twice is fine
  }
  EXPECT_EQ(threadCount(), before);
}

TEST(DevbridgeHttp, ConnectionsBeyondTheBoundWaitForAFreeOne) {
  qvtest::TempDir dir;
  devbridge::Server s(
      qvtest::TestBridge(dir.path() / "data").accounts(testAccounts()).threads(4).options());
  ASSERT_TRUE(s.start());
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Raw>(s.port()));
    ASSERT_TRUE(held.back()->send(getShare()));
    ASSERT_EQ(held.back()->answer().status, 200) << i;
  }
  Raw fifth(s.port());  // accepted by the kernel, not yet served
  ASSERT_TRUE(fifth.send(getShare()));
  EXPECT_TRUE(fifth.quietFor(300ms));
  held[0]->close();
  EXPECT_EQ(fifth.answer().status, 200);
}

// A raw answer goes out as its provider wrote it, with nothing added, and
// ends the connection even where the client would keep it.
TEST(DevbridgeHttp, RawAnswersGoOutAsWrittenAndEndTheConnection) {
  namespace http = devbridge::http;
  http::Server s({});
  s.route("GET", "/raw", false, [](http::Request&, http::Body&, http::Response& r) {
    r.setRawProvider([](http::Sink& k) {
      const std::string head = "HTTP/1.1 299 Odd\r\nX-A: 1\r\n\r\n";
      return k.write(head.data(), head.size()) && k.write("tail", 4);
    });
  });
  auto port = s.listen();
  ASSERT_TRUE(port) << port.error().message();
  s.start();
  Raw c(*port);
  ASSERT_TRUE(c.send("GET /raw HTTP/1.1\r\nHost: t\r\n\r\nGET /raw HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c.rest(), "HTTP/1.1 299 Odd\r\nX-A: 1\r\n\r\ntail");
}

TEST(DevbridgeHttp, ServesOverTls) {
  qvtest::TempDir dir;
  auto ca = qvtest::makeTestCa(dir.path() / "ca");
  if (ca.caCert.empty()) GTEST_SKIP() << "no openssl command";
  devbridge::Server s(
      qvtest::TestBridge(dir.path() / "data").accounts(testAccounts()).tls(ca).options());
  ASSERT_TRUE(s.start());

  // A large file out through TLS, whole and as a range.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 5);
  ASSERT_TRUE(s.putFile(kDemo, Box::out, "t/big.bin", big));
  qvtest::HttpRequest g;
  g.url = s.url() + "/api/download?box=out&path=t%2Fbig.bin";
  g.headers = {std::string("Authorization: Bearer ") + kDemo};
  g.caFile = ca.caCert;
  auto whole = qvtest::httpDo(g);
  ASSERT_EQ(whole.status, 200) << whole.error;
  EXPECT_TRUE(whole.body == big);
  g.headers.push_back("Range: bytes=1000000-2999999");
  auto part = qvtest::httpDo(g);
  ASSERT_EQ(part.status, 206) << part.error;
  EXPECT_TRUE(part.body == big.substr(1000000, 2000000));

  // A batch in, chunked by libcurl, and the answer digests.
  std::string tar = zstdTarOf({{"t/in.bin", big}});
  qvtest::HttpRequest b;
  b.method = "POST";
  b.url = s.url() + "/api/upload/batch";
  b.caFile = ca.caCert;
  b.headers = {std::string("Authorization: Bearer ") + kDemo, "Content-Type: application/zstd",
               "Content-Encoding: zstd"};
  size_t pos = 0;
  b.bodySource = [&](char* buf, size_t n) -> long {
    size_t k = std::min(n, tar.size() - pos);
    std::memcpy(buf, tar.data() + pos, k);
    pos += k;
    return static_cast<long>(k);
  };
  auto up = qvtest::httpDo(b);
  ASSERT_EQ(up.status, 200) << up.error << up.body;
  EXPECT_EQ(parse(up.body)["files"][0]["sha256"], sha256Hex(big));

  // The drop fault cuts a TLS answer too.
  s.faults().dropAfter(Route::Download, 5000);
  g.headers.pop_back();
  EXPECT_EQ(qvtest::httpDo(g).status, 0);
  EXPECT_EQ(s.faults().fired(devbridge::fault::kDrop, Route::Download), 1);
}

}  // namespace
}  // namespace dbtest
