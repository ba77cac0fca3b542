#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace qvtest {

namespace http = devbridge::http;

void ScriptedServer::on(std::string method, std::string pattern, Handler h) {
  scripts_.push_back({std::move(method), std::move(pattern), std::move(h)});
}

void ScriptedServer::start() {
  http::ServerOptions o;
  o.host = opts_.host;
  if (!opts_.certFile.empty()) {
    auto tls = http::TlsContext::load(opts_.certFile, opts_.keyFile);
    ASSERT_TRUE(tls) << tls.error().message();
    o.tls = *tls;
  }
  server_ = std::make_unique<http::Server>(std::move(o));
  for (const auto& s : scripts_) {
    server_->route(s.method, s.pattern, true,
                   [h = s.handler](http::Request& req, http::Body&, http::Response& res) {
                     res.status = 200;
                     h(req, res);
                   });
  }
  // As a bare server answers: the client's own text for an empty body is
  // what some tests look for.
  server_->onError([](const http::Request&, int status, const std::string&, http::Response& res) {
    if (status != 404) return;
    res.status = status;
    res.setContent("", "");
  });
  auto port = server_->listen();
  ASSERT_TRUE(port) << port.error().message();
  port_ = *port;
  server_->start();
}

void ScriptedServer::stop() {
  // The server's destructor stops it and closes the listening socket.
  server_.reset();
}

std::string ScriptedServer::url() const {
  return fmt::format("{}://{}:{}", opts_.certFile.empty() ? "http" : "https", opts_.host, port_);
}

std::function<bool(http::Sink&)> ScriptedServer::repeat(std::string head, std::string unit) {
  return [this, head = std::move(head), unit = std::move(unit)](http::Sink& sink) {
    for (const std::string* piece = &head; sent.load() <= giveUpAfter; piece = &unit) {
      // Counted before the write: a client can take a piece and give up
      // before a count made after the write would show it.
      sent.fetch_add(static_cast<int64_t>(piece->size()));
      if (!sink.write(piece->data(), piece->size())) return false;
    }
    return true;
  };
}

void ScriptedServer::endless(http::Response& res, std::string head, std::string unit,
                             std::string type) {
  res.setChunkedProvider(std::move(type), repeat(std::move(head), std::move(unit)));
}

void ScriptedServer::endlessBytes(http::Response& res, std::string head, std::string unit) {
  res.setRawProvider(repeat(std::move(head), std::move(unit)));
}

}  // namespace qvtest
