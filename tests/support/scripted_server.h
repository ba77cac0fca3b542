#pragma once
// A scripted HTTP server for client tests, on the local bridge's own HTTP
// layer: a loopback address and an ephemeral port, plain or TLS, answering
// as the test's handlers say. A path no handler takes gets a 404 with an
// empty body. Handlers run on the server's connection threads, several at
// once, so what they share with the test needs a lock or an atomic.
//
//   qvtest::ScriptedServer s;
//   s.get(R"(/st/(\d+))", [](const http::Request& q, http::Response& r) {
//     r.status = std::stoi(q.matches[1]);
//   });
//   s.start();  // then s.url()
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devbridge/http/server.h"

namespace qvtest {

class ScriptedServer {
 public:
  // The answer starts as a 200 with an empty body; the request's body is
  // read whole into req.body before the handler runs. res.abort drops the
  // connection with no answer; a handler that waits stalls its answer.
  using Handler =
      std::function<void(const devbridge::http::Request& req, devbridge::http::Response& res)>;

  struct Options {
    std::string host = "127.0.0.1";
    std::string certFile = "", keyFile = "";  // both set: https
  };

  ScriptedServer() : ScriptedServer(Options{}) {}
  explicit ScriptedServer(Options o) : opts_(std::move(o)) {}
  ~ScriptedServer() { stop(); }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Before start(). pattern is a regular expression matched against the
  // whole decoded path, without the query; its groups are in req.matches
  // ([0] is the path). The first handler that matches answers.
  void on(std::string method, std::string pattern, Handler h);
  void get(std::string pattern, Handler h) { on("GET", std::move(pattern), std::move(h)); }
  void post(std::string pattern, Handler h) { on("POST", std::move(pattern), std::move(h)); }
  void put(std::string pattern, Handler h) { on("PUT", std::move(pattern), std::move(h)); }

  // Listens and serves on background threads; fails the test when it
  // cannot.
  void start();
  // Ends every connection (a handler still running finishes first), joins
  // the threads and closes the listening socket, so that nothing answers
  // on the port afterwards. Safe to call twice.
  void stop();
  int port() const { return port_; }
  std::string url() const;

  // Answers with head, then unit over and over until the client goes away
  // or giveUpAfter bytes went out (far beyond what a client may read of one
  // answer: only a client without bounds gets there). `sent` counts the
  // bytes handed to the connection.
  void endless(devbridge::http::Response& res, std::string head, std::string unit,
               std::string type = "application/json");
  // The same as bytes with nothing added: head and unit make the answer's
  // own head (a status line, then a field over and over, say).
  void endlessBytes(devbridge::http::Response& res, std::string head, std::string unit);

  int64_t giveUpAfter = int64_t{1} << 30;  // set before the requests it is for
  std::atomic<int64_t> sent{0};

 private:
  struct Script {
    std::string method, pattern;
    Handler handler;
  };
  std::function<bool(devbridge::http::Sink&)> repeat(std::string head, std::string unit);

  Options opts_;
  std::vector<Script> scripts_;
  std::unique_ptr<devbridge::http::Server> server_;
  int port_ = 0;
};

}  // namespace qvtest
