#pragma once
// The bridge API client: the common request rules on top of HttpClient.
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "bridge/api/records.h"
#include "bridge/config.h"
#include "bridge/http.h"
#include "core/error.h"
#include "core/jsonutil.h"

namespace qv {

// A request body for req: a known-length text, or a stream. A stream is sent
// with Content-Length when the caller's headers carry one, else chunked. A
// stream that can start again (rewind) can follow a 307/308 redirect after
// part of it went out, and be sent again on a fresh connection.
struct ReqBody {
  std::optional<std::string> data;
  ByteSource stream;
  Rewind rewind = {};
};

// The most bytes of a JSON answer held in memory: a manifest or listing of
// millions of files stays well below it, an endless body does not.
inline constexpr size_t kMaxJsonAnswer = size_t(2) << 30;
// The share answer is one record; nothing sound comes near this.
inline constexpr size_t kMaxShareAnswer = size_t(4) << 20;
// An answer the client does not read is taken off the connection up to this
// much, so that the connection can serve the next request; a longer one is
// dropped with its connection.
inline constexpr size_t kMaxUnreadAnswer = size_t(1) << 20;

class Client {
 public:
  // maxAnswer: the cap on JSON answers (tests lower it).
  Client(Config cfg, HttpOptions httpOpts = {}, size_t maxAnswer = kMaxJsonAnswer);

  const Config& cfg() const { return cfg_; }

  // Sends one request under the common rules: bearer token, user agent,
  // passcode header, the caller's headers last. A status of 400 or more
  // becomes an ApiError (the body's first 4096 bytes, or its "error" text).
  Result<std::unique_ptr<HttpResponse>> req(std::stop_token st, std::string_view method,
                                            std::string_view path, ReqBody body = {},
                                            const std::map<std::string, std::string>& headers = {});

  // JSON in and out: body is already-encoded JSON (see dumpJson) or none;
  // answer, when given, receives the first JSON value of the answer, which
  // may be at most limit bytes (0: the client's cap). Without an answer
  // target the answer is discarded (see discardAnswer).
  Status json(std::stop_token st, std::string_view method, std::string_view path,
              std::optional<std::string> body, qv::json* answer, size_t limit = 0);

  Result<ShareResp> share(std::stop_token st);

 private:
  Config cfg_;
  std::shared_ptr<HttpClient> http_;
  size_t maxAnswer_;
};

// loadConfig, the missing-token check, and a client with the tuned transport.
Result<std::shared_ptr<Client>> newClient();

// "quorvel-cli/<version> (<os>/<arch>)".
std::string userAgent();

// Turns an answer of status 400 or more into the error value, reading at
// most 4096 bytes of its body.
Error apiErrorFrom(HttpResponse& resp);

// The first JSON value of a body, reading no further than needed (at most
// limit bytes).
Result<qv::json> decodeJsonBody(HttpResponse& resp, size_t limit);

// Reads and drops an answer the client has no use for, at most
// kMaxUnreadAnswer bytes of it: a body that goes on is left unread (its
// connection is then not reused), so that an endless answer cannot hold the
// request forever. Only a failure of the transfer is an error.
Status discardAnswer(HttpResponse& resp);

}  // namespace qv
