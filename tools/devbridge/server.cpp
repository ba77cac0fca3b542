#include "devbridge/server.h"

#include <fstream>

#include <fmt/format.h>

#include "core/textutil.h"
#include "devbridge/api/impl.h"
#include "devbridge/store/paths.h"

namespace devbridge {

Server::Impl::Impl(Options o) : opts(std::move(o)) {}

qv::Status Server::Impl::loadAccounts() {
  if (!opts.accountsFile.empty()) {
    auto a = devbridge::loadAccounts(opts.accountsFile);
    if (!a) return std::unexpected(a.error());
    accounts = std::move(*a);
  } else {
    accounts = opts.accounts;
  }
  if (accounts.empty() && opts.demoWhenEmpty) accounts.push_back(demoAccount());
  store = std::make_unique<Store>(opts.dataDir, opts.fsync);
  uploads = std::make_unique<Uploads>(*store);
  byToken.clear();
  byId.clear();
  for (const auto& a : accounts) {
    if (auto st = store->prepare(a.share.id); !st) return st;
    auto s = std::make_unique<AccountState>();
    s->acct = a;
    auto [bytes, files] = store->usage(a.share.id, Box::in);
    s->usedBytes = bytes;
    s->files = files;
    byId[a.share.id] = s.get();
    byToken[a.token] = std::move(s);
  }
  return {};
}

AccountState* Server::Impl::find(std::string_view tokenOrId) {
  if (auto it = byToken.find(std::string(tokenOrId)); it != byToken.end()) return it->second.get();
  if (auto it = byId.find(std::string(tokenOrId)); it != byId.end()) return it->second;
  return nullptr;
}

std::string Server::Impl::url() const {
  return fmt::format("{}://{}:{}", tls ? "https" : "http", opts.host, port);
}

void Server::Impl::countStored(AccountState& a, int64_t oldSize, int64_t newSize) {
  std::lock_guard lock(a.mu);
  a.usedBytes += newSize - std::max<int64_t>(oldSize, 0);
  if (oldSize < 0) ++a.files;
}

std::string Server::Impl::overQuota(AccountState& a, int64_t oldSize, int64_t newSize) {
  std::lock_guard lock(a.mu);
  const auto& sh = a.acct.share;
  if (sh.quotaBytes > 0 && a.usedBytes + newSize - std::max<int64_t>(oldSize, 0) > sh.quotaBytes) {
    return fmt::format("quota of {} bytes exceeded", sh.quotaBytes);
  }
  if (sh.maxFiles > 0 && oldSize < 0 && a.files + 1 > sh.maxFiles) {
    return fmt::format("the bridge takes at most {} files", sh.maxFiles);
  }
  return {};
}

// ----------------------------------------------------------------- front

void Server::Impl::drainBody(Call& c, http::Body& body) {
  std::vector<char> buf(1 << 20);
  while (!body.finished()) {
    auto n = body.read(buf.data(), buf.size());
    if (!n || *n == 0) break;
  }
  c.rec.bytesIn = body.received();
}

bool Server::Impl::front(const CallPtr& c, const http::Request& req, http::Response& res,
                         bool needsToken, http::Body* body) {
  c->rec.method = req.method;
  c->rec.path = req.path;
  c->rec.query = req.query;
  const Route route = c->route;
  auto drain = [&] {
    if (body != nullptr) drainBody(*c, *body);
  };
  if (auto d = faults.takeSlow(route)) pause(*d);
  c->dropAt = faults.takeDrop(route);
  if (auto sf = faults.takeStatus(route)) {
    drain();
    if (sf->retryAfter >= 0) res.setHeader("Retry-After", std::to_string(sf->retryAfter));
    sendError(c, res, sf->status,
              sf->status == 503 ? "the bridge is busy; try again later"
                                : fmt::format("injected failure {}", sf->status));
    return false;
  }
  if (auto cut = faults.takeCut(route)) {
    // Reads up to the cut, then ends the connection with no answer.
    if (body != nullptr && *cut > 0) {
      std::vector<char> buf(64 * 1024);
      while (!body->finished() && body->received() < *cut) {
        const auto want =
            std::min<int64_t>(static_cast<int64_t>(buf.size()), *cut - body->received());
        auto n = body->read(buf.data(), static_cast<size_t>(want));
        if (!n || *n == 0) break;
      }
      c->rec.bytesIn = body->received();
    }
    faults.count(fault::kCut, route);
    c->rec.completed = false;
    sendError(c, res, 400, "connection broken");
    res.abort = true;
    return false;
  }
  if (!needsToken) return true;
  std::string auth = req.header("Authorization");
  AccountState* a = nullptr;
  if (auth.rfind("Bearer ", 0) == 0) {
    auto it = byToken.find(auth.substr(7));
    if (it != byToken.end()) a = it->second.get();
  }
  if (a == nullptr) {
    drain();
    sendError(c, res, 401, auth.empty() ? "missing token" : "invalid token");
    return false;
  }
  c->acct = a;
  c->rec.account = a->id();
  if (!a->acct.passcode.empty()) {
    bool given = req.hasHeader("X-Quorvel-Passcode");
    if (!given || req.header("X-Quorvel-Passcode") != a->acct.passcode) {
      drain();
      sendError(c, res, 401, given ? "wrong passcode" : "this bridge needs its passcode", true);
      return false;
    }
  }
  if (route != Route::Share) {
    const auto& sh = a->acct.share;
    bool expired = false;
    if (sh.expiresAt) {
      auto t = qv::parseRfc3339(*sh.expiresAt);
      expired = t && *t < std::chrono::system_clock::now();
    }
    if (sh.status != "open" || expired) {
      drain();
      sendError(c, res, 403, expired ? "this bridge has expired" : "this bridge is " + sh.status);
      return false;
    }
  }
  return true;
}

http::Handler Server::Impl::wrap(Route route, Handler h) {
  const bool needsToken = qv::api::routeSpec(route).token;
  return [this, route, needsToken, h](http::Request& req, http::Body&, http::Response& res) {
    auto c = std::make_shared<Call>();
    c->route = route;
    c->rec.route = route;
    c->rec.bytesIn = static_cast<int64_t>(req.body.size());
    if (!front(c, req, res, needsToken, nullptr)) return;
    try {
      h(c, req, res);
    } catch (const std::exception& e) {
      sendError(c, res, 500, e.what());
    }
    if (res.status < 0) sendError(c, res, 500, "no answer");
    if (auto hold = faults.takeStall(route)) pause(*hold);
  };
}

http::Handler Server::Impl::wrapBody(Route route, BodyHandler h) {
  const bool needsToken = qv::api::routeSpec(route).token;
  return [this, route, needsToken, h](http::Request& req, http::Body& body, http::Response& res) {
    auto c = std::make_shared<Call>();
    c->route = route;
    c->rec.route = route;
    if (!front(c, req, res, needsToken, &body)) return;
    try {
      h(c, req, res, body);
    } catch (const std::exception& e) {
      sendError(c, res, 500, e.what());
    }
    if (res.status < 0) sendError(c, res, 500, "no answer");
    if (auto hold = faults.takeStall(route)) pause(*hold);
  };
}

void Server::Impl::routes() {
  auto& s = *http;
  auto bind3 = [this](auto fn) {
    return [this, fn](const CallPtr& c, const http::Request& q, http::Response& r) {
      (this->*fn)(c, q, r);
    };
  };
  auto bind4 = [this](auto fn) {
    return [this, fn](const CallPtr& c, const http::Request& q, http::Response& r, http::Body& b) {
      (this->*fn)(c, q, r, b);
    };
  };
  // Method and path of each route come from the API's table. Routes that
  // take JSON (or nothing) get their body whole; the uploads stream theirs.
  auto whole = [&](Route r, Handler h) {
    const auto& spec = qv::api::routeSpec(r);
    s.route(std::string(spec.method), std::string(spec.pattern), true, wrap(r, std::move(h)));
  };
  auto streamed = [&](Route r, BodyHandler h) {
    const auto& spec = qv::api::routeSpec(r);
    s.route(std::string(spec.method), std::string(spec.pattern), false, wrapBody(r, std::move(h)));
  };
  whole(Route::Share, bind3(&Impl::share));
  whole(Route::Plan, bind3(&Impl::plan));
  streamed(Route::UploadBatch, bind4(&Impl::uploadBatch));
  whole(Route::UploadInit, bind3(&Impl::uploadInit));
  streamed(Route::UploadPart, bind4(&Impl::uploadPart));
  whole(Route::UploadComplete, bind3(&Impl::uploadComplete));
  whole(Route::UploadDone, bind3(&Impl::doneReport));
  whole(Route::DownloadDone, bind3(&Impl::doneReport));
  whole(Route::Manifest, bind3(&Impl::manifest));
  whole(Route::DownloadBatch, bind3(&Impl::downloadBatch));
  whole(Route::Download, bind3(&Impl::download));
  whole(Route::Ls, [this](const CallPtr& c, const http::Request& q, http::Response& r) {
    listing(c, q, r, Box::out);
  });
  whole(Route::Sent, [this](const CallPtr& c, const http::Request& q, http::Response& r) {
    listing(c, q, r, Box::in);
  });
  whole(Route::Cli, bind3(&Impl::cli));
  whole(Route::Builds, bind3(&Impl::build));

  // Answers the HTTP layer makes itself (no route, a refused head, a body
  // too large) get a JSON body too, and are logged.
  s.onError(
      [this](const http::Request& req, int status, const std::string& reason, http::Response& res) {
        auto c = std::make_shared<Call>();
        c->rec.method = req.method;
        c->rec.path = req.path;
        c->rec.status = status;
        qv::ojson j;
        j["error"] = status == 404 ? std::string("no such endpoint") : reason;
        res.status = status;
        res.setContent(qv::dumpJson(j), "application/json");
        c->out = static_cast<int64_t>(res.content.size());
        finish(*c, true);
      });
}

// ---------------------------------------------------------------- Server

Server::Server(Options o) : impl_(std::make_unique<Impl>(std::move(o))) {}

Server::~Server() {
  stop();
}

qv::Status Server::start() {
  auto& d = *impl_;
  if (d.started) return qv::err("devbridge: already started");
  if (d.opts.dataDir.empty()) return qv::err("devbridge: no data folder");
  if (auto st = d.loadAccounts(); !st) return st;
  http::ServerOptions ho;
  ho.host = d.opts.host;
  ho.port = d.opts.port;
  ho.maxConnections = std::max(4, d.opts.threads);
  d.tls = false;
  if (!d.opts.tlsCert.empty() || !d.opts.tlsKey.empty()) {
    auto ctx = http::TlsContext::load(d.opts.tlsCert, d.opts.tlsKey);
    if (!ctx) return std::unexpected(ctx.error().wrap("devbridge: "));
    ho.tls = std::move(*ctx);
    d.tls = true;
  }
  d.http = std::make_unique<http::Server>(std::move(ho));
  d.routes();
  auto port = d.http->listen();
  if (!port) return std::unexpected(port.error().wrap("devbridge: "));
  d.port = *port;
  {
    std::lock_guard lock(d.stopMu);
    d.stopping = false;
  }
  d.http->start();
  d.started = true;
  return {};
}

void Server::stop() {
  auto& d = *impl_;
  if (!d.started) return;
  {
    std::lock_guard lock(d.stopMu);
    d.stopping = true;
  }
  d.stopCv.notify_all();
  d.http->stop();
  d.started = false;
}

int Server::port() const {
  return impl_->port;
}
std::string Server::url() const {
  return impl_->url();
}
Faults& Server::faults() {
  return impl_->faults;
}
RequestLog& Server::log() {
  return impl_->log;
}
const std::vector<Account>& Server::accounts() const {
  return impl_->accounts;
}

std::vector<DoneReport> Server::doneReports() const {
  std::lock_guard lock(impl_->doneMu);
  return impl_->done;
}

namespace {

// Accounts are loaded lazily for the seeding helpers, so that tests can seed
// before start().
qv::Result<AccountState*> seedTarget(Server::Impl& d, std::string_view account) {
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
  auto& d = *impl_;
  auto a = seedTarget(d, account);
  if (!a) return std::unexpected(a.error());
  if (auto st = checkPath(path); !st) return std::unexpected(st.error());
  auto old = d.store->stat((*a)->id(), box, path, false);
  auto w = d.store->create((*a)->id(), box, path);
  if (!w) return std::unexpected(w.error());
  if (auto st = (*w)->write(bytes.data(), bytes.size()); !st) return std::unexpected(st.error());
  auto info = (*w)->commit(mtimeSec);
  if (!info) return std::unexpected(info.error());
  if (box == Box::in) d.countStored(**a, old ? old->size : -1, info->size);
  return d.store->boxDir((*a)->id(), box) / std::string(path);
}

qv::Status Server::seedFolder(std::string_view account, Box box,
                              const std::filesystem::path& from) {
  auto& d = *impl_;
  auto a = seedTarget(d, account);
  if (!a) return std::unexpected(a.error());
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(from, ec), end;
  if (ec) return qv::errf("seeding from {}: {}", from.string(), ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return qv::errf("seeding from {}: {}", from.string(), ec.message());
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    std::string rel = it->path().lexically_relative(from).generic_string();
    if (!checkPath(rel)) continue;
    auto w = d.store->create((*a)->id(), box, rel);
    if (!w) return std::unexpected(w.error());
    std::ifstream in(it->path(), std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      if (in.gcount() > 0) {
        if (auto st = (*w)->write(buf.data(), static_cast<size_t>(in.gcount())); !st) return st;
      }
    }
    auto mt = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(it->last_write_time(ec)).time_since_epoch());
    auto info = (*w)->commit(mt.count());
    if (!info) return std::unexpected(info.error());
    if (box == Box::in) d.countStored(**a, -1, info->size);
  }
  return {};
}

std::filesystem::path Server::filePath(std::string_view account, Box box,
                                       std::string_view path) const {
  auto& d = *impl_;
  std::string id(account);
  for (const auto& a : d.accounts) {
    if (a.token == account) id = a.share.id;
  }
  if (d.accounts.empty()) {
    for (const auto& a : d.opts.accounts) {
      if (a.token == account) id = a.share.id;
    }
    if (account == kDemoToken) id = demoAccount().share.id;
  }
  return d.opts.dataDir / id / std::string(boxName(box)) / std::string(path);
}

}  // namespace devbridge
