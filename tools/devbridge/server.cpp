/*
 * Joins the bridge's shared state to an HTTP server and runs the two together. start() loads the
 * accounts, sets up TLS if asked, registers the endpoints, listens and then serves; stop() undoes
 * the serving part. Endpoint handlers, the error handler and the accessors all work on the one
 * State inside Impl. The seeding functions write straight to the store, with no HTTP request, and
 * can be used before start().
 */
#include "devbridge/server.h"

#include <fstream>

#include <fmt/format.h>

#include "bridge/api/headers.h"
#include "devbridge/api/handlers.h"
#include "devbridge/http/server.h"
#include "devbridge/store/paths.h"

namespace devbridge {

struct Server::Impl {
  explicit Impl(Options o) : state(std::move(o)) {}

  State state;
  // Null until start() makes it, which is why the connection accessors test it. Declared after
  // state so that it is destroyed first, because its handlers use state.
  std::unique_ptr<http::Server> http;
  // Set as the last step of start(), so a start that failed can be tried again and stop() has
  // nothing to do after it.
  bool started = false;

  // Every endpoint by its route's method and path; answers the HTTP layer
  // makes itself (no route, a refused head, a body too large) get a JSON
  // body too, and are logged.
  void routes() {
    for (const Endpoint& e : kEndpoints) {
      const qv::api::RouteSpec& spec = qv::api::routeSpec(e.route);
      http->route(std::string(spec.method), qv::api::routePattern(e.route), !e.streamsBody,
                  endpointHandler(state, e));
    }
    http->onError([this](const http::Request& req, int status, const std::string& reason,
                         http::Response& res) {
      // No endpoint handler has filled in a record for this answer, so one is built here. A head
      // refused before it was parsed comes with a default Request, so its record has no real
      // method or path.
      Call c;
      c.rec.method = req.method;
      c.rec.path = req.path;
      c.rec.status = status;
      // The session takes a negative status to mean that the hook gave no answer, and would
      // replace this JSON with plain text.
      res.status = status;
      res.setContent(qv::dumpJson(qv::encodeErrorResp(
                         {status == 404 ? std::string("no such endpoint") : reason})),
                     qv::api::media::kJson);
      c.out = static_cast<int64_t>(res.content.size());
      finish(state, c, true);
    });
  }
};

// ---------------------------------------------------------------- Server

Server::Server(Options o) : impl_(std::make_unique<Impl>(std::move(o))) {}

Server::~Server() {
  stop();
}

qv::Status Server::start() {
  auto& d = *impl_;
  State& s = d.state;
  if (d.started) return qv::err("devbridge: already started");
  if (s.opts.dataDir.empty()) return qv::err("devbridge: no data folder");
  if (auto st = s.loadAccounts(); !st) return st;
  http::ServerOptions ho;
  ho.host = s.opts.host;
  ho.port = s.opts.port;
  ho.maxConnections = std::max(4, s.opts.threads);
  ho.gzip = s.opts.gzip;
  s.tls = false;
  // Either path is enough to try TLS: a certificate without a key makes start() fail instead of
  // quietly serving plain HTTP.
  if (!s.opts.tlsCert.empty() || !s.opts.tlsKey.empty()) {
    auto ctx = http::TlsContext::load(s.opts.tlsCert, s.opts.tlsKey);
    if (!ctx) return std::unexpected(ctx.error().wrap("devbridge: "));
    ho.tls = std::move(*ctx);
    s.tls = true;
  }
  d.http = std::make_unique<http::Server>(std::move(ho));
  d.routes();
  auto port = d.http->listen();
  if (!port) return std::unexpected(port.error().wrap("devbridge: "));
  // With port 0 the real number is known only after listen(). It is stored before serving begins,
  // so that url() is right for the first request.
  s.port = *port;
  s.resume();
  d.http->start();
  d.started = true;
  return {};
}

void Server::stop() {
  auto& d = *impl_;
  if (!d.started) return;
  d.state.stopPauses();
  d.http->stop();
  // The HTTP object is kept, so the connection accessors still work after a stop. A later start()
  // replaces it.
  d.started = false;
}

int Server::liveConnections() const {
  return impl_->http ? impl_->http->liveConnections() : 0;
}

http::ConnectionCounts Server::connectionCounts() const {
  return impl_->http ? impl_->http->connectionCounts() : http::ConnectionCounts{};
}

int Server::port() const {
  return impl_->state.port;
}
std::string Server::url() const {
  return impl_->state.url();
}
Faults& Server::faults() {
  return impl_->state.faults;
}
RequestLog& Server::log() {
  return impl_->state.log;
}
const std::vector<Account>& Server::accounts() const {
  return impl_->state.accounts;
}

std::vector<DoneReport> Server::doneReports() const {
  // The lock is held until the returned copy is complete.
  std::lock_guard lock(impl_->state.doneMu);
  return impl_->state.done;
}

namespace {

// Accounts are loaded lazily for the seeding helpers, so that tests can seed
// before start().
qv::Result<AccountState*> seedTarget(State& d, std::string_view account) {
  // A missing store is the sign that the accounts have not been loaded; loading them makes the
  // store too, which the callers use next.
  if (!d.store) {
    if (auto st = d.loadAccounts(); !st) return std::unexpected(st.error());
  }
  AccountState* a = d.find(account);
  if (a == nullptr) return qv::err("devbridge: no such account");
  return a;
}

}  // namespace

qv::Result<std::filesystem::path> Server::putFile(std::string_view account, Box box,
                                                  std::string_view path, std::string_view bytes,
                                                  std::optional<int64_t> mtimeSec) {
  State& d = impl_->state;
  auto a = seedTarget(d, account);
  if (!a) return std::unexpected(a.error());
  if (auto st = checkPath(path); !st) return std::unexpected(st.error());
  // The old size has to be read before the commit replaces the file. Replacing 100 bytes with 250
  // in the "in" box calls countStored(100, 250); a new file gives countStored(-1, 250).
  auto old = d.store->stat((*a)->id(), box, path, false);
  auto w = d.store->create((*a)->id(), box, path);
  if (!w) return std::unexpected(w.error());
  if (auto st = (*w)->write(bytes.data(), bytes.size()); !st) return std::unexpected(st.error());
  auto info = (*w)->commit(mtimeSec);
  if (!info) return std::unexpected(info.error());
  if (box == Box::in) (*a)->countStored(old ? old->size : -1, info->size);
  return d.store->boxDir((*a)->id(), box) / std::string(path);
}

qv::Status Server::seedFolder(std::string_view account, Box box,
                              const std::filesystem::path& from) {
  State& d = impl_->state;
  auto a = seedTarget(d, account);
  if (!a) return std::unexpected(a.error());
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(from, ec), end;
  if (ec) return qv::errf("seeding from {}: {}", from.string(), ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return qv::errf("seeding from {}: {}", from.string(), ec.message());
    // is_regular_file follows links, so links need their own test. Folders are skipped too, so an
    // empty one leaves no trace in the box.
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    // The path inside the box, with forward slashes: seeding from /seed turns /seed/a/b.txt into
    // a/b.txt.
    std::string rel = it->path().lexically_relative(from).generic_string();
    // A name the store does not accept is passed over here, whereas putFile returns the error.
    if (!checkPath(rel)) continue;
    auto w = d.store->create((*a)->id(), box, rel);
    if (!w) return std::unexpected(w.error());
    std::ifstream in(it->path(), std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The last read usually comes up short and puts the stream in a failed state, yet its bytes
      // count. A file of 2.5 MiB is written as 1, 1 and 0.5 MiB; an empty one writes nothing but
      // is still committed.
      if (in.gcount() > 0) {
        if (auto st = (*w)->write(buf.data(), static_cast<size_t>(in.gcount())); !st) return st;
      }
    }
    // The file clock may have another epoch than the system clock, so the time is converted before
    // it is cut to whole seconds.
    auto mt = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(it->last_write_time(ec)).time_since_epoch());
    auto info = (*w)->commit(mt.count());
    if (!info) return std::unexpected(info.error());
    if (box == Box::in) (*a)->countStored(-1, info->size);
  }
  return {};
}

std::filesystem::path Server::filePath(std::string_view account, Box box,
                                       std::string_view path) const {
  State& d = impl_->state;
  // The account may be given as a token or a share id; a text that matches no token is used as the
  // id itself.
  std::string id(account);
  for (const auto& a : d.accounts) {
    if (a.token == account) id = a.share.ID;
  }
  // Before the accounts are loaded, tokens are looked up in the options and the demo account, so
  // that asking for a path loads nothing.
  if (d.accounts.empty()) {
    for (const auto& a : d.opts.accounts) {
      if (a.token == account) id = a.share.ID;
    }
    if (account == kDemoToken) id = demoAccount().share.ID;
  }
  return d.opts.dataDir / id / std::string(boxName(box)) / std::string(path);
}

}  // namespace devbridge
