#pragma once
// The local bridge's HTTP/1.1 server: a listening socket, one thread per
// connection up to a bound (further connections wait in the listen queue),
// a route table, and a stop() that ends idle and stalled connections at once
// by shutting their sockets down.
//
//   http::Server s({.host = "127.0.0.1", .maxConnections = 64});
//   s.route("GET", "/api/x/([0-9]+)", false, [](Request& q, Body& b, Response& r) {...});
//   auto port = s.listen();   // then s.start(); ... s.stop();
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "devbridge/http/body.h"
#include "devbridge/http/counts.h"
#include "devbridge/http/request.h"
#include "devbridge/http/response.h"
#include "devbridge/http/tls.h"

namespace devbridge::http {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port
  int maxConnections = 64;
  std::shared_ptr<TlsContext> tls;               // set: HTTPS
  std::chrono::milliseconds idleTimeout{30000};  // waiting for the next request
  std::chrono::milliseconds ioTimeout{60000};    // a read or write without progress
  HeadLimits head;
  BodyLimits body;
  int64_t maxWholeBody = 64 << 20;  // routes that take their body whole
  int64_t drainAfter = 4 << 20;     // unread body dropped to keep the connection
  bool gzip = true;                 // JSON answers gzip-coded for clients that accept it
};

// A route's work. Streaming routes read the body themselves; whole-body
// routes find it in req.body. The answer is written after the handler
// returns.
using Handler = std::function<void(Request& req, Body& body, Response& res)>;
// Answers the server makes itself: 404 (no route), 400/431/501/505 (a head
// it refuses), 413 (a whole body too large), 500 (a handler threw). The
// request is empty when the head could not be read.
using ErrorHandler =
    std::function<void(const Request& req, int status, const std::string& reason, Response& res)>;

struct Route {
  std::string method;
  std::regex pattern;  // matched against the whole decoded path
  bool wholeBody = false;
  Handler handler;
};

class Server {
 public:
  explicit Server(ServerOptions o);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Before listen().
  void route(std::string method, const std::string& pattern, bool wholeBody, Handler h);
  void onError(ErrorHandler h);

  // Binds and listens; the port (the chosen one when options.port is 0).
  qv::Result<int> listen();
  // Accepts and serves on background threads until stop().
  void start();
  // Stops accepting, ends every connection (a handler busy with disk work
  // finishes first) and joins every thread. Safe to call twice.
  void stop();
  // Connections being served now (a request of a killed peer is one until
  // its handler has finished and logged it).
  int liveConnections();
  ConnectionCounts connectionCounts();

 private:
  struct Conn {
    int fd = -1;  // guarded by mu_; -1 once closed
    std::thread thread;
    bool done = false;  // guarded by mu_
  };
  void acceptLoop();
  void serve(Conn* c);
  void reapLocked(std::vector<std::thread>& out);

  ServerOptions opts_;
  std::vector<Route> routes_;
  ErrorHandler onError_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd: wakes the accept loop at stop()
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Conn> conns_;    // guarded by mu_
  int live_ = 0;             // guarded by mu_: connections being served
  ConnectionCounts counts_;  // guarded by mu_
};

}  // namespace devbridge::http
