#include "devbridge/http/session.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "devbridge/http/gzip.h"

namespace devbridge::http {

namespace {

using std::chrono::milliseconds;

void setReadTimeout(int fd, milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Before a close that the client did not ask for: end our side, then read
// and drop what it still sends for a moment. Closing with unread bytes
// would reset the connection, and a reset can destroy the answer before
// the client has read it.
void lingerClose(Stream& s) {
  s.finishWrites();
  setReadTimeout(s.fd(), milliseconds(250));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char buf[16 * 1024];
  size_t total = 0;
  while (std::chrono::steady_clock::now() < deadline && total < (4u << 20)) {
    ssize_t r = ::recv(s.fd(), buf, sizeof buf, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r <= 0) break;
    total += static_cast<size_t>(r);
  }
}

void answerError(const SessionContext& ctx, const Request& req, int status,
                 const std::string& reason, Response& res) {
  res = Response{};
  if (ctx.onError) ctx.onError(req, status, reason, res);
  if (res.status < 0) {
    res.status = status;
    res.setContent(reason + "\n", "text/plain");
  }
}

void dispatch(const SessionContext& ctx, Request& req, Body& body, Response& res) {
  const Route* found = nullptr;
  std::smatch m;
  for (const auto& r : ctx.routes) {
    if (r.method == req.method && std::regex_match(req.path, m, r.pattern)) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) return answerError(ctx, req, 404, "no such endpoint", res);
  req.matches.clear();
  for (const auto& g : m) req.matches.push_back(g.str());
  if (found->wholeBody) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = body.read(buf.data(), buf.size());
      if (!n) return answerError(ctx, req, 400, n.error().message(), res);
      if (*n == 0) break;
      if (static_cast<int64_t>(req.body.size() + *n) > ctx.opts.maxWholeBody) {
        answerError(ctx, req, 413, "request body too large", res);
        res.close = true;
        return;
      }
      req.body.append(buf.data(), *n);
    }
  }
  try {
    found->handler(req, body, res);
  } catch (const std::exception& e) {
    answerError(ctx, req, 500, e.what(), res);
  } catch (...) {
    answerError(ctx, req, 500, "the handler failed", res);
  }
  if (res.status < 0) answerError(ctx, req, 500, "no answer", res);
}

void refuse(Stream& s, const SessionContext& ctx, const Request& req, const HeadError& e) {
  Response res;
  answerError(ctx, req, e.status, e.reason, res);
  writeResponse(s, res, false);
  lingerClose(s);
}

}  // namespace

void serveConnection(Stream& s, const SessionContext& ctx) {
  const ServerOptions& o = ctx.opts;
  Input in(s, std::max<size_t>(64 * 1024, o.head.maxBytes + 1));
  auto sendContinue = [&s] {
    static const char k100[] = "HTTP/1.1 100 Continue\r\n\r\n";
    return s.write(k100, sizeof k100 - 1);
  };
  for (;;) {
    if (ctx.stopping.load()) return;
    setReadTimeout(s.fd(), o.idleTimeout);
    size_t end = std::string_view::npos;
    while ((end = headEnd(in.buffered())) == std::string_view::npos) {
      if (in.buffered().size() >= o.head.maxBytes)
        return refuse(s, ctx, Request{}, HeadError{431, "request head too large"});
      // The peer's close (or a timeout) before a whole head: nothing to answer.
      if (in.fill() <= 0) return;
    }
    setReadTimeout(s.fd(), o.ioTimeout);
    auto req = parseHead(in.buffered().substr(0, end), o.head);
    in.consume(end);
    if (!req) return refuse(s, ctx, Request{}, req.error());
    auto fr = framing(*req);
    if (!fr) return refuse(s, ctx, *req, fr.error());

    Body body(in, *fr, sendContinue, o.body);
    Response res;
    dispatch(ctx, *req, body, res);
    if (res.abort) {
      if (res.done) res.done(false);
      return;  // the client sees its connection end with no answer
    }
    if (o.gzip) gzipAnswer(*req, res);

    bool keep = fr->keepAlive && !res.close && !ctx.stopping.load();
    // A body left unread: a client still waiting for "100 Continue" may
    // never send it, and a broken or long one is not worth reading through.
    if (!body.finished() &&
        (body.broken() || body.continueOwed() || body.remaining() > o.drainAfter)) {
      keep = false;
    }
    if (!writeResponse(s, res, keep)) return;  // cut off or failed: close at once
    if (keep && !body.finished() && !body.skip(o.drainAfter)) keep = false;
    if (!keep) return lingerClose(s);
  }
}

}  // namespace devbridge::http
