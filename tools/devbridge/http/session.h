#pragma once
// One connection of the local bridge's server, from its first request to
// its close: read a head, route it, answer, keep the connection for the
// next request when the framing allows it.
#include <atomic>
#include <vector>

#include "devbridge/http/server.h"

namespace devbridge::http {

struct SessionContext {
  const ServerOptions& opts;
  const std::vector<Route>& routes;
  const ErrorHandler& onError;
  const std::atomic<bool>& stopping;
};

// Serves requests on s until the peer closes, a timeout, a framing error,
// an answer that must close, or stop. Closes nothing: the caller owns the
// socket.
void serveConnection(Stream& s, const SessionContext& ctx);

}  // namespace devbridge::http
