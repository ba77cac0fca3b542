// What every request of the local bridge goes through before its route's
// handler: the request log's record, the faults that act before any work
// (slow, status, cut), the token, the passcode and the share's state; and
// after it, the stall fault.
#include <fmt/format.h>

#include "bridge/api/headers.h"
#include "core/textutil.h"
#include "devbridge/api/handlers.h"

namespace devbridge {

namespace {

namespace header = qv::api::header;

// False when it has answered already (after reading the body through, for
// a route that streams it).
bool front(Exchange& x, bool needsToken, bool streamsBody) {
  Call& c = *x.call;
  const http::Request& req = x.req;
  c.rec.method = req.method;
  c.rec.path = req.path;
  c.rec.query = req.query;
  Faults& faults = x.state.faults;
  const Route route = x.route;
  auto drain = [&] {
    if (streamsBody) drainBody(x);
  };
  if (auto d = faults.takeSlow(route)) x.state.pause(*d);
  c.dropAt = faults.takeDrop(route);
  if (auto sf = faults.takeStatus(route)) {
    drain();
    if (sf->retryAfter >= 0) x.res.setHeader(header::kRetryAfter, std::to_string(sf->retryAfter));
    sendError(x, sf->status,
              sf->status == 503 ? "the bridge is busy; try again later"
                                : fmt::format("injected failure {}", sf->status));
    return false;
  }
  if (auto cut = faults.takeCut(route)) {
    // Reads up to the cut, then ends the connection with no answer.
    if (streamsBody && *cut > 0) {
      std::vector<char> buf(64 * 1024);
      while (!x.body.finished() && x.body.received() < *cut) {
        const auto want =
            std::min<int64_t>(static_cast<int64_t>(buf.size()), *cut - x.body.received());
        auto n = x.body.read(buf.data(), static_cast<size_t>(want));
        if (!n || *n == 0) break;
      }
      c.rec.bytesIn = x.body.received();
    }
    faults.count(fault::kCut, route);
    c.rec.completed = false;
    sendError(x, 400, "connection broken");
    x.res.abort = true;
    return false;
  }
  if (!needsToken) return true;
  const std::string auth = req.header(header::kAuthorization);
  AccountState* a = nullptr;
  if (auth.starts_with(qv::api::kBearer))
    a = x.state.byBearer(std::string_view(auth).substr(std::string_view(qv::api::kBearer).size()));
  if (a == nullptr) {
    drain();
    sendError(x, 401, auth.empty() ? "missing token" : "invalid token");
    return false;
  }
  c.acct = a;
  c.rec.account = a->id();
  if (!a->acct.passcode.empty()) {
    const bool given = req.hasHeader(header::kPasscode);
    if (!given || req.header(header::kPasscode) != a->acct.passcode) {
      drain();
      sendError(x, 401, given ? "wrong passcode" : "this bridge needs its passcode", true);
      return false;
    }
  }
  // A closed or expired share still shows itself; nothing else is served.
  if (route != Route::Share) {
    const qv::Share& sh = a->share();
    bool expired = false;
    if (sh.ExpiresAt) {
      auto t = qv::parseRfc3339(*sh.ExpiresAt);
      expired = t && *t < std::chrono::system_clock::now();
    }
    if (sh.Status != "open" || expired) {
      drain();
      sendError(x, 403, expired ? "this bridge has expired" : "this bridge is " + sh.Status);
      return false;
    }
  }
  return true;
}

}  // namespace

http::Handler endpointHandler(State& s, const Endpoint& e) {
  const bool needsToken = qv::api::routeSpec(e.route).token;
  return [&s, e, needsToken](http::Request& req, http::Body& body, http::Response& res) {
    Exchange x{s, std::make_shared<Call>(), e.route, req, body, res};
    x.call->rec.route = e.route;
    // A body read whole counts at once; a streamed one as the handler reads it.
    if (!e.streamsBody) x.call->rec.bytesIn = static_cast<int64_t>(req.body.size());
    if (!front(x, needsToken, e.streamsBody)) return;
    try {
      e.handle(x);
    } catch (const std::exception& ex) {
      sendError(x, 500, ex.what());
    }
    if (res.status < 0) sendError(x, 500, "no answer");
    if (auto hold = s.faults.takeStall(e.route)) s.pause(*hold);
  };
}

}  // namespace devbridge
