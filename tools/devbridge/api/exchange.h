#pragma once
// One request of the local bridge from its arrival to the end of its answer
// (Call), what a route's handler gets (Exchange), and the ways to answer.
// Every answer goes through a body provider, so that it is counted, can be
// cut off by the drop fault, and ends its Call exactly once: then it is
// logged.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/jsonutil.h"
#include "devbridge/api/state.h"
#include "devbridge/http/body.h"
#include "devbridge/http/request.h"
#include "devbridge/http/response.h"

namespace devbridge {

struct Call {
  LoggedRequest rec;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  AccountState* acct = nullptr;   // routes with a token, once it is accepted
  std::optional<int64_t> dropAt;  // cut the answer's body after this many bytes
  std::atomic<int64_t> out{0};
  std::atomic<bool> finished{false};
};
using CallPtr = std::shared_ptr<Call>;

// A request at its route's handler. The body has been read whole into
// req.body, unless the route streams it (see handlers.h): then the handler
// reads `body`, and reads it through (drainBody) before any answer.
struct Exchange {
  State& state;
  CallPtr call;
  Route route;
  const http::Request& req;
  http::Body& body;
  http::Response& res;

  // The account of the token (routes that take one).
  AccountState& account() const { return *call->acct; }
  Faults& faults() const { return state.faults; }
};

// Ends the call: its record is completed and logged (once).
void finish(State& s, Call& c, bool completed, std::optional<int64_t> bytesOut = std::nullopt);

// Reads the rest of the body and drops it, counting it as received.
void drainBody(Exchange& x);

// Answers with a record.
void sendJson(Exchange& x, int status, const qv::ojson& body);
// The same for a body written as text already (a listing of a million files).
void sendJsonText(Exchange& x, int status, std::string body);
// {"error": message} (and "passcode": true).
void sendError(Exchange& x, int status, const std::string& message, bool passcode = false);
// An error value: its ApiError status when it carries one, else 500.
void sendFailure(Exchange& x, const qv::Error& e);
// A body produced while it is sent (chunked): produce writes into the sink;
// its failure cuts the body off (no end chunk).
void sendStream(Exchange& x, int status, const std::string& type,
                std::function<qv::Status(const qv::ByteSink&)> produce);
// Bytes [offset, offset+length) of an open file descriptor (owned from
// here on), counted as downloaded as they leave.
void sendFile(Exchange& x, int status, int fd, int64_t offset, int64_t length,
              const std::string& type);

}  // namespace devbridge
