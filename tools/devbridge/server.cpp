#include "devbridge/server.h"

#include <fstream>

#include <fmt/format.h>

#include "core/textutil.h"
#include "devbridge/impl.h"
#include "devbridge/paths.h"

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

bool Server::Impl::front(const CallPtr& c, const httplib::Request& req, httplib::Response& res,
                         bool needsToken, const httplib::ContentReader* reader) {
  c->rec.method = req.method;
  c->rec.path = req.path;
  if (auto q = req.target.find('?'); q != std::string::npos)
    c->rec.query = req.target.substr(q + 1);
  const std::string& route = c->rec.route;
  auto drain = [&] {
    if (reader != nullptr) {
      (*reader)([&](const char*, size_t n) {
        c->rec.bytesIn += static_cast<int64_t>(n);
        return true;
      });
    }
  };
  if (auto d = faults.takeSlow(route)) pause(*d);
  c->dropAt = faults.takeDrop(route);
  if (auto sf = faults.takeStatus(route)) {
    drain();
    if (sf->retryAfter >= 0) res.set_header("Retry-After", std::to_string(sf->retryAfter));
    sendError(c, res, sf->status,
              sf->status == 503 ? "the bridge is busy; try again later"
                                : fmt::format("injected failure {}", sf->status));
    return false;
  }
  if (auto cut = faults.takeCut(route)) {
    if (reader != nullptr && *cut > 0) {
      (*reader)([&](const char*, size_t n) {
        c->rec.bytesIn += static_cast<int64_t>(n);
        return c->rec.bytesIn < *cut;
      });
    }
    // Counted before the break: the client sees it at once and may look.
    faults.count(fault::kCut, route);
    breakConnection(port, req.remote_addr, req.remote_port);
    c->rec.completed = false;
    sendError(c, res, 400, "connection broken");
    return false;
  }
  if (!needsToken) return true;
  std::string auth = req.get_header_value("Authorization");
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
    bool given = req.has_header("X-Quorvel-Passcode");
    if (!given || req.get_header_value("X-Quorvel-Passcode") != a->acct.passcode) {
      drain();
      sendError(c, res, 401, given ? "wrong passcode" : "this bridge needs its passcode", true);
      return false;
    }
  }
  if (route != "share") {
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

httplib::Server::Handler Server::Impl::wrap(std::string route, bool needsToken, Handler h) {
  return [this, route, needsToken, h](const httplib::Request& req, httplib::Response& res) {
    auto c = std::make_shared<Call>();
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

httplib::Server::HandlerWithContentReader Server::Impl::wrapReader(std::string route,
                                                                   ReaderHandler h) {
  return [this, route, h](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    auto c = std::make_shared<Call>();
    c->rec.route = route;
    if (!front(c, req, res, true, &reader)) return;
    try {
      h(c, req, res, reader);
    } catch (const std::exception& e) {
      sendError(c, res, 500, e.what());
    }
    if (res.status < 0) sendError(c, res, 500, "no answer");
    if (auto hold = faults.takeStall(route)) pause(*hold);
  };
}

void Server::Impl::routes() {
  using namespace std::placeholders;
  auto& s = *http;
  auto bind3 = [this](auto fn) {
    return [this, fn](const CallPtr& c, const httplib::Request& q, httplib::Response& r) {
      (this->*fn)(c, q, r);
    };
  };
  auto bind4 = [this](auto fn) {
    return [this, fn](const CallPtr& c, const httplib::Request& q, httplib::Response& r,
                      const httplib::ContentReader& rd) { (this->*fn)(c, q, r, rd); };
  };
  s.Get("/api/share", wrap("share", true, bind3(&Impl::share)));
  s.Post("/api/plan", wrap("plan", true, bind3(&Impl::plan)));
  s.Post("/api/upload/batch", wrapReader("upload/batch", bind4(&Impl::uploadBatch)));
  s.Post("/api/upload/init", wrap("upload/init", true, bind3(&Impl::uploadInit)));
  s.Put(R"(/api/upload/([^/]+)/part/([0-9]+))",
        wrapReader("upload/part", bind4(&Impl::uploadPart)));
  s.Post(R"(/api/upload/([^/]+)/complete)",
         wrap("upload/complete", true, bind3(&Impl::uploadComplete)));
  s.Post("/api/upload/done", wrap("upload/done", true, bind3(&Impl::doneReport)));
  s.Post("/api/download/done", wrap("download/done", true, bind3(&Impl::doneReport)));
  s.Get("/api/manifest", wrap("manifest", true, bind3(&Impl::manifest)));
  s.Post("/api/download/batch", wrap("download/batch", true, bind3(&Impl::downloadBatch)));
  s.Get("/api/download", wrap("download", true, bind3(&Impl::download)));
  s.Get("/api/ls",
        wrap("ls", true, [this](const CallPtr& c, const httplib::Request& q, httplib::Response& r) {
          listing(c, q, r, Box::out);
        }));
  s.Get("/api/sent", wrap("sent", true,
                          [this](const CallPtr& c, const httplib::Request& q,
                                 httplib::Response& r) { listing(c, q, r, Box::in); }));
  s.Get("/api/cli", wrap("cli", false, bind3(&Impl::cli)));
  s.Get(R"(/builds/(.+))", wrap("builds", false, bind3(&Impl::build)));

  // Answers that httplib makes itself (no route, a bad request line or
  // Range header) get a JSON body too, and are logged.
  s.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty() || res.content_provider_)
          return httplib::Server::HandlerResponse::Unhandled;
        auto c = std::make_shared<Call>();
        c->rec.method = req.method;
        c->rec.path = req.path;
        c->rec.status = res.status;
        std::string msg =
            res.status == 404 ? "no such endpoint" : fmt::format("bad request ({})", res.status);
        qv::ojson j;
        j["error"] = msg;
        res.set_content(qv::dumpJson(j), "application/json");
        c->out = static_cast<int64_t>(res.body.size());
        finish(*c, true);
        return httplib::Server::HandlerResponse::Handled;
      }));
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
  if (!d.opts.tlsCert.empty() || !d.opts.tlsKey.empty()) {
    auto s = std::make_unique<httplib::SSLServer>(d.opts.tlsCert.c_str(), d.opts.tlsKey.c_str());
    if (!s->is_valid()) return qv::err("devbridge: cannot load the TLS certificate and key");
    d.http = std::move(s);
    d.tls = true;
  } else {
    d.http = std::make_unique<httplib::Server>();
  }
  int threads = std::max(4, d.opts.threads);
  d.http->new_task_queue = [threads] {
    return new httplib::ThreadPool(static_cast<size_t>(threads));
  };
  d.http->set_keep_alive_max_count(100000);
  d.http->set_keep_alive_timeout(30);
  d.http->set_read_timeout(60);
  d.http->set_write_timeout(60);
  d.http->set_tcp_nodelay(true);
  d.routes();
  if (d.opts.port == 0) {
    d.port = d.http->bind_to_any_port(d.opts.host);
    if (d.port <= 0) return qv::errf("devbridge: cannot listen on {}", d.opts.host);
  } else {
    if (!d.http->bind_to_port(d.opts.host, d.opts.port)) {
      return qv::errf("devbridge: cannot listen on {}:{}", d.opts.host, d.opts.port);
    }
    d.port = d.opts.port;
  }
  {
    std::lock_guard lock(d.stopMu);
    d.stopping = false;
  }
  d.thread = std::thread([&d] { d.http->listen_after_bind(); });
  // httplib's stop() does nothing until the loop runs, so a stop() right
  // after start() would leave the thread listening and the join hanging.
  for (int i = 0; i < 5000 && !d.http->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  if (d.thread.joinable()) d.thread.join();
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
