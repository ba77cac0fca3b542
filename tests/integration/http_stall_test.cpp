// A peer that stops moving bytes mid-request: after the headers, before
// them, or while the request body goes out. The client gives up once
// nothing has moved either way for its stall bound (lowered here from 300 s)
// and fails as on a broken connection. A peer that is slow but moving, and
// a reader that is busy elsewhere for longer than the bound, are no stall.
//
// The scripted peer is a raw socket on 127.0.0.1: one thread per
// connection, running a script of writes and holds. A hold ends when the
// client goes away, when the test ends, or after kHoldBound, so that a
// client without the stall bound fails these tests instead of hanging.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bridge/client.h"
#include "bridge/http.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kHoldBound = 10s;
constexpr const char* kToken = "qvb_stall_5d0c1e77a2";

// One connection of the scripted peer, as its script sees it.
class Conn {
 public:
  Conn(int fd, std::stop_token st) : fd_(fd), st_(std::move(st)) {}

  // Reads n bytes (of a request body).
  bool readN(size_t n) {
    char buf[4096];
    while (n > 0) {
      if (!waitReadable(kHoldBound)) return false;
      const ssize_t k = ::recv(fd_, buf, std::min(n, sizeof buf), 0);
      if (k <= 0) return false;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  // Reads up to the end of the request's header block.
  bool readHead() {
    std::string got;
    char c;
    while (!got.ends_with("\r\n\r\n")) {
      if (!waitReadable(kHoldBound)) return false;
      if (::recv(fd_, &c, 1, 0) != 1) return false;
      got.push_back(c);
    }
    return true;
  }
  bool write(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Sends nothing and reads nothing for d (kHoldBound at most), or until
  // the client closes the connection or the test ends. True when the client
  // closed it.
  bool hold(Clock::duration d = kHoldBound) {
    const auto until = Clock::now() + std::min<Clock::duration>(d, kHoldBound);
    while (Clock::now() < until && !st_.stop_requested()) {
      pollfd p{fd_, POLLRDHUP, 0};
      if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
    }
    return false;
  }

 private:
  bool waitReadable(Clock::duration d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until && !st_.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  int fd_;
  std::stop_token st_;
};

using Script = std::function<void(Conn&)>;

class ScriptedPeer {
 public:
  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  }
  ~ScriptedPeer() {
    acceptor_.request_stop();
    acceptor_.join();
    std::lock_guard lk(mu_);
    conns_.clear();  // each stops and joins
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  int connections() const { return accepted_.load(); }

 private:
  void acceptLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c](std::stop_token cst) {
        Conn conn(c, cst);
        script_(conn);
        ::close(c);
      });
    }
  }
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::jthread> conns_;  // guarded by mu_
  std::jthread acceptor_;
};

// A stall bound of `stall` in which nothing at all may move (a floor of 1
// byte), unless a floor is given.
qv::HttpOptions quick(std::chrono::milliseconds stall, int64_t floor = 1) {
  qv::HttpOptions o;
  o.stallTimeout = stall;
  o.stallFloor = floor;
  o.headerTimeout = 0ms;  // the stall bound alone decides
  return o;
}

bool isStallError(const qv::Error& e) {
  return e.message().find("the connection is taken as broken") != std::string::npos;
}

TEST(HttpStall, APeerThatStopsMovingFailsTheRequest) {
  struct Case {
    const char* name;
    Script script;
    bool streamBody;  // send an endless streamed body
  } cases[] = {
      {"body stalls after the headers",
       [](Conn& c) {
         if (c.readHead() && c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"))
           c.hold();
       },
       false},
      {"no answer at all",
       [](Conn& c) {
         if (c.readHead()) c.hold();
       },
       false},
      {"stops taking the request body",
       [](Conn& c) {
         if (c.readHead()) c.hold();
       },
       true},
  };
  for (const auto& tc : cases) {
    // The body read piece by piece, and handed to a sink as it arrives.
    for (const bool sink : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (sink ? ", body to a sink" : ", body read"));
      ScriptedPeer peer(tc.script);
      ASSERT_GT(peer.port(), 0);
      qv::HttpClient http(quick(300ms));
      qv::HttpRequest rq;
      rq.url = peer.url() + "/x";
      int64_t offered = 0;
      if (tc.streamBody) {
        rq.method = "PUT";
        // Endless, but not beyond what no socket buffer holds.
        rq.stream = [&offered](char* buf, size_t cap) -> qv::Result<size_t> {
          if (offered > (int64_t{1} << 30)) return size_t{0};
          std::fill(buf, buf + cap, 'x');
          offered += static_cast<int64_t>(cap);
          return cap;
        };
      }
      const auto start = Clock::now();
      auto resp = http.send({}, std::move(rq));
      std::optional<qv::Error> failure;
      if (!resp) {
        failure = resp.error();
      } else if (sink) {
        size_t got = 0;
        qv::Status body = (*resp)->readEach([&got](const char*, size_t n) -> qv::Status {
          got += n;
          return {};
        });
        ASSERT_FALSE(body) << "a body of " << got << " bytes";
        failure = body.error();
      } else {
        auto body = (*resp)->readAll(1 << 20);
        ASSERT_FALSE(body) << "a body of " << body->size() << " bytes";
        failure = body.error();
      }
      EXPECT_TRUE(isStallError(*failure)) << failure->message();
      EXPECT_FALSE(failure->isCancelled());
      EXPECT_EQ(failure->apiError(), nullptr) << "a broken connection, not a bridge answer";
      // Well before the peer's own bound: the client gave up, not the peer.
      EXPECT_LT(Clock::now() - start, kHoldBound / 2);
    }
  }
}

TEST(HttpStall, TheBridgeClientGivesUpOnAStalledAnswer) {
  // The share request as status, ls and login send it: headers, a little of
  // the JSON, then nothing.
  ScriptedPeer peer([](Conn& c) {
    if (c.readHead() &&
        c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n"
                "{\"share\": {\"name\": \"half"))
      c.hold();
  });
  ASSERT_GT(peer.port(), 0);
  qv::Client client(qv::Config{peer.url(), kToken, ""}, quick(300ms));
  auto r = client.share({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(isStallError(r.error())) << r.error().message();
  EXPECT_EQ(r.error().message().find(kToken), std::string::npos) << "the token stays out";
}

TEST(HttpStall, SlowButMovingIsNoStall) {
  // One byte every 100 ms against a bound of 400 ms: 2 s in all, more than
  // four bounds, and never a gap as long as one.
  ScriptedPeer peer([](Conn& c) {
    if (!c.readHead() || !c.write("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n")) return;
    for (int i = 0; i < 20; ++i) {
      if (c.hold(100ms)) return;
      if (!c.write(std::string(1, static_cast<char>('a' + i)))) return;
    }
  });
  ASSERT_GT(peer.port(), 0);
  qv::HttpClient http(quick(400ms));
  qv::HttpRequest rq;
  rq.url = peer.url() + "/slow";
  auto resp = http.send({}, std::move(rq));
  ASSERT_TRUE(resp) << resp.error().message();
  auto body = (*resp)->readAll(1 << 10);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "abcdefghijklmnopqrst");
}

// A body handed to a sink: every byte, in order, the bytes that came with
// the headers first; a sink's error ends the transfer at once, with that
// error, while the peer still has most of the body to send.
TEST(HttpStall, ABodyToASinkAndTheSinksError) {
  ScriptedPeer peer([](Conn& c) {
    if (!c.readHead() || !c.write("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nabcde")) return;
    for (const char* piece : {"fghij", "klmno", "pqrst"}) {
      if (c.hold(50ms) || !c.write(piece)) return;
    }
    c.hold();
  });
  ASSERT_GT(peer.port(), 0);
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the sink fails" : "the sink takes all");
    qv::HttpClient http(quick(2000ms));
    qv::HttpRequest rq;
    rq.url = peer.url() + "/sink";
    auto resp = http.send({}, std::move(rq));
    ASSERT_TRUE(resp) << resp.error().message();
    std::string got;
    const auto start = Clock::now();
    qv::Status s = (*resp)->readEach([&](const char* p, size_t n) -> qv::Status {
      got.append(p, n);
      if (fail && got.size() >= 10) return qv::err("disk full, say");
      return {};
    });
    if (fail) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "disk full, say");
      EXPECT_LT(got.size(), 20u);
      EXPECT_LT(Clock::now() - start, kHoldBound / 2) << "the peer's hold ended it, not the sink";
    } else {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(got, "abcdefghijklmnopqrst");
    }
  }
}

TEST(HttpStall, AReaderBusyElsewhereIsNoStall) {
  // The reader takes the first piece and is away for longer than the bound
  // (writing to a slow disk, say). When it comes back the peer pauses for a
  // while shorter than the bound, then sends the rest. Only the time the
  // reader waits counts: the time it was away does not.
  std::atomic<bool> back{false};
  ScriptedPeer peer([&back](Conn& c) {
    if (!c.readHead() || !c.write("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nfirst")) return;
    while (!back.load())
      if (c.hold(10ms)) return;
    if (!c.hold(300ms)) c.write("end");
  });
  ASSERT_GT(peer.port(), 0);
  qv::HttpClient http(quick(1000ms));
  qv::HttpRequest rq;
  rq.url = peer.url() + "/away";
  auto resp = http.send({}, std::move(rq));
  ASSERT_TRUE(resp) << resp.error().message();
  char buf[16];
  std::string got;
  while (got.size() < 5) {
    auto n = (*resp)->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  std::this_thread::sleep_for(1500ms);  // the reader's own work, not a wait on the peer
  back = true;
  auto rest = (*resp)->readAll(16);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(got + *rest, "firstend");
}

// A peer that keeps moving, but a byte now and then: the default floor
// (far more than the trickle brings in one bound) fails it like a stall, in
// a bound or two, where a bound that waits only for silence would hold the
// request as long as the peer likes.
TEST(HttpStall, ATrickleFailsLikeAStall) {
  auto trickle = [](Conn& c) {
    if (!c.readHead() ||
        !c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                 "100000\r\n\r\n{\"share\": {\"name\": \""))
      return;
    for (int i = 0; i < 1000; ++i)
      if (c.hold(40ms) || !c.write("a")) return;
  };
  qv::HttpOptions o;  // the default floor
  o.stallTimeout = 400ms;
  o.headerTimeout = 0ms;
  struct Case {
    const char* name;
    std::function<qv::Status(ScriptedPeer&)> call;
  } cases[] = {
      {"body read",
       [&](ScriptedPeer& peer) -> qv::Status {
         qv::HttpClient http(o);
         qv::HttpRequest rq;
         rq.url = peer.url() + "/t";
         auto resp = http.send({}, std::move(rq));
         if (!resp) return std::unexpected(resp.error());
         auto body = (*resp)->readAll(1 << 20);
         if (!body) return std::unexpected(body.error());
         return {};
       }},
      {"body to a sink",
       [&](ScriptedPeer& peer) -> qv::Status {
         qv::HttpClient http(o);
         qv::HttpRequest rq;
         rq.url = peer.url() + "/t";
         auto resp = http.send({}, std::move(rq));
         if (!resp) return std::unexpected(resp.error());
         return (*resp)->readEach([](const char*, size_t) -> qv::Status { return {}; });
       }},
      {"the bridge's share answer",
       [&](ScriptedPeer& peer) -> qv::Status {
         qv::Client client(qv::Config{peer.url(), kToken, ""}, o);
         auto r = client.share({});
         if (!r) return std::unexpected(r.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(trickle);
    ASSERT_GT(peer.port(), 0);
    const auto start = Clock::now();
    const qv::Status s = c.call(peer);
    ASSERT_FALSE(s) << "the trickle was taken as a transfer";
    EXPECT_TRUE(isStallError(s.error())) << s.error().message();
    EXPECT_NE(s.error().message().find("fewer than 65536 bytes moved either way in 400 ms"),
              std::string::npos)
        << s.error().message();
    EXPECT_EQ(s.error().message().find(kToken), std::string::npos) << "the token stays out";
    EXPECT_LT(Clock::now() - start, kHoldBound / 2);
  }
}

// The same trickle against floors below and above what it brings in a
// bound: a byte every 100 ms is 4 bytes in 400 ms.
TEST(HttpStall, TheFloorDecides) {
  for (const int64_t floor : {int64_t{1}, int64_t{3}, int64_t{8}}) {
    SCOPED_TRACE(floor);
    ScriptedPeer peer([](Conn& c) {
      if (!c.readHead() || !c.write("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n")) return;
      for (int i = 0; i < 20; ++i)
        if (c.hold(100ms) || !c.write(std::string(1, static_cast<char>('a' + i)))) return;
    });
    ASSERT_GT(peer.port(), 0);
    qv::HttpClient http(quick(400ms, floor));
    qv::HttpRequest rq;
    rq.url = peer.url() + "/slow";
    auto resp = http.send({}, std::move(rq));
    ASSERT_TRUE(resp) << resp.error().message();
    auto body = (*resp)->readAll(1 << 10);
    if (floor <= 3) {
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(*body, "abcdefghijklmnopqrst");
    } else {
      ASSERT_FALSE(body);
      EXPECT_TRUE(isStallError(body.error())) << body.error().message();
    }
  }
}

// This side's own slowness is not the peer's: a request body whose source
// gives 100 bytes and then takes 150 ms (a limiter's wait, a slow disk)
// moves far below the floor in every bound of 300 ms of wall time, and
// still goes through.
TEST(HttpStall, ASlowBodySourceIsNoStall) {
  constexpr size_t kBody = 1000;
  ScriptedPeer peer([](Conn& c) {
    if (c.readHead() && c.readN(kBody)) c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  ASSERT_GT(peer.port(), 0);
  qv::HttpOptions o;  // the default floor
  o.stallTimeout = 300ms;
  o.headerTimeout = 0ms;
  qv::HttpClient http(o);
  qv::HttpRequest rq;
  rq.method = "PUT";
  rq.url = peer.url() + "/up";
  rq.streamLength = kBody;
  size_t given = 0;
  rq.stream = [&given](char* buf, size_t cap) -> qv::Result<size_t> {
    if (given == kBody) return size_t{0};
    std::this_thread::sleep_for(150ms);
    const size_t k = std::min({cap, size_t{100}, kBody - given});
    std::fill(buf, buf + k, 'u');
    given += k;
    return k;
  };
  auto resp = http.send({}, std::move(rq));
  ASSERT_TRUE(resp) << resp.error().message();
  auto body = (*resp)->readAll(16);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "ok");
}

TEST(StallFloor, ALimitLowersTheFloorToWhatItsSlowestStreamMoves) {
  using std::chrono::milliseconds;
  struct Case {
    int64_t rate, streams;
    milliseconds window;
    int64_t floor, want;
  } cases[] = {
      {0, 6, milliseconds(300000), 65536, 65536},  // no limit
      {1000, 18, milliseconds(300000), 65536, 4166},
      {1'000'000, 18, milliseconds(300000), 65536, 65536},
      {1, 1000, milliseconds(300000), 65536, 1},
      {INT64_MAX, 1, milliseconds(300000), 65536, 65536},
      {1000, 0, milliseconds(400), 65536, 100},
      {1000, 6, milliseconds(300000), 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} B/s over {} streams", c.rate, c.streams));
    EXPECT_EQ(qv::stallFloorFor(c.rate, c.streams, c.window, c.floor), c.want);
  }
}

}  // namespace
