#pragma once
// The bridge API client: the common request rules on top of HttpClient.
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "bridge/api/listing.h"
#include "bridge/api/plan_answer.h"
#include "bridge/api/records.h"
#include "bridge/api/routes.h"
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

// The caps of the answers the client reads, all counted in bytes as decoded
// (after gzip), each fitting its answer's shape:
//   share          a document of at most 4 MiB and 4096 values (one record)
//   plan           streamed (decodePlanAnswer): at most kMaxJsonAnswer bytes,
//                  no string above kMaxJsonString; only paths of the
//                  request are kept
//   upload/init    streamed (decodeInitAnswer): 64 KiB and 32 bytes per part
//                  the file can have, no more part numbers than that, no
//                  string above kMaxJsonString
//   upload/batch   a document of 1 MiB + 8 KiB per file sent, 64 + 16
//                  values per file (each names a path, a size, a digest),
//                  no string above kMaxJsonString
//   complete, parts, done reports
//                  not read: at most kMaxUnreadAnswer bytes are taken off
//                  the connection, the rest is dropped with it
//   listings       streamed (decodeListing): kMaxJsonAnswer bytes,
//                  10,000,000 entries, no string above kMaxJsonString
//   errors         the first 4096 bytes (apiErrorFrom)
//   cli            a document of at most 1 MiB (the update command)

// The most bytes of a streamed JSON answer: a manifest or listing of
// millions of files stays well below it, an endless body does not.
inline constexpr size_t kMaxJsonAnswer = size_t(2) << 30;
// The share answer is one record; nothing sound comes near these.
inline constexpr size_t kMaxShareAnswer = size_t(4) << 20;
inline constexpr size_t kMaxShareValues = 4096;
// An answer the client does not read is taken off the connection up to this
// much, so that the connection can serve the next request; a longer one is
// dropped with its connection.
inline constexpr size_t kMaxUnreadAnswer = size_t(1) << 20;

// What the transport may do with a request on its own (HttpRequest::once).
// `any`: libcurl may send it again on a fresh connection when a reused one
// dies under it; right for reads, which change nothing on the bridge, and
// for parts, which the bridge checks by digest. `once`: never sent twice by
// the transport; a connection that dies fails it. `onceFresh`: once, and on
// a connection opened for it, so that a stale connection cannot fail it
// either (the done reports, which are never retried at all).
enum class Delivery { any, once, onceFresh };

class Client {
 public:
  // maxAnswer: the cap on JSON answers (tests lower it).
  Client(Config cfg, HttpOptions httpOpts = {}, size_t maxAnswer = kMaxJsonAnswer);

  const Config& cfg() const { return cfg_; }

  // A command whose limit caps its traffic at rate bytes a second, over up
  // to `streams` requests at once, lowers the stall floor so that the
  // limit's own slowness is never taken for a stalled peer. Called before
  // the command's transfers start.
  void limitStallFloor(int64_t rate, int64_t streams) { http_->limitStallFloor(rate, streams); }
  int64_t stallFloor() const { return http_->stallFloor(); }

  // Sends one request under the common rules: bearer token, user agent,
  // passcode header, the caller's headers last. A status of 400 or more
  // becomes an ApiError (the body's first 4096 bytes, or its "error" text).
  Result<std::unique_ptr<HttpResponse>> req(std::stop_token st, std::string_view method,
                                            std::string_view path, ReqBody body = {},
                                            const std::map<std::string, std::string>& headers = {},
                                            Delivery delivery = Delivery::any);

  // JSON in and out: body is already-encoded JSON (see dumpJson) or none;
  // answer, when given, receives the first JSON value of the answer, which
  // may be at most limit bytes (0: the client's cap). Without an answer
  // target the answer is discarded (see discardAnswer).
  Status json(std::stop_token st, std::string_view method, std::string_view path,
              std::optional<std::string> body, qv::json* answer, size_t limit = 0,
              Delivery delivery = Delivery::any);

  // req for one request of the bridge API, its method and target taken
  // from the route table: call(st, Route::Plan, ...) for a route that
  // carries no values, call(st, api::target<Route::UploadPart>(id, n), ...)
  // for one that does.
  Result<std::unique_ptr<HttpResponse>> call(std::stop_token st, const api::Target& target,
                                             ReqBody body = {},
                                             const std::map<std::string, std::string>& headers = {},
                                             Delivery delivery = Delivery::any);
  Result<std::unique_ptr<HttpResponse>> call(std::stop_token st, api::BareRoute route,
                                             ReqBody body = {},
                                             const std::map<std::string, std::string>& headers = {},
                                             Delivery delivery = Delivery::any);

  // ---- the bridge API: one call per route (client_api.cpp). Each builds
  // its request from the route table and the shared records, and decodes
  // the answer with them; errors are req's and the decoders'.

  Result<ShareResp> share(std::stop_token st);
  // One chunk of the push's path table; the answer's paths go to sink as
  // they arrive (see decodePlanAnswer).
  Status plan(std::stop_token st, const std::vector<PlanFileRef>& files, PlanAnswerSink& sink);
  // A zstd tar stream of `files` files holding `bytes` bytes of content; the
  // answer names what the bridge stored, read up to answerLimit bytes.
  Result<BatchResp> uploadBatch(std::stop_token st, ByteSource body, Rewind rewind, int64_t bytes,
                                int64_t files, size_t answerLimit);
  Result<InitResp> uploadInit(std::stop_token st, const InitReq& req);
  // Part n of an upload: length bytes from body, with their digest.
  Status putPart(std::stop_token st, std::string_view uploadId, int64_t n, ByteSource body,
                 Rewind rewind, int64_t length, std::string_view sha256);
  Status completeUpload(std::stop_token st, std::string_view uploadId);
  // The transfer's record: route is UploadDone or DownloadDone.
  Status reportDone(std::stop_token st, api::Route route, const DoneReq& req);
  // Every file under path ("" = the whole box) of box ("out" or "in"),
  // decoded as it arrives (see decodeListing), its text capped as any JSON
  // answer.
  Result<Listing> manifest(std::stop_token st, std::string_view box, std::string_view path);
  // One folder level: of what the partner may fetch, or (sent) of what it
  // sent.
  Result<Listing> list(std::stop_token st, std::string_view path, bool sent);
  // The batch's files as one stream; the caller reads the answer's body.
  Result<std::unique_ptr<HttpResponse>> downloadBatch(std::stop_token st,
                                                      const DownloadBatchReq& req);
  // Bytes [offset, offset + length) of a file of the box that holds total
  // bytes; the answer must be partial (206) and its Content-Range must name
  // exactly that range of that total, else it is an error.
  Result<std::unique_ptr<HttpResponse>> range(std::stop_token st, std::string_view path,
                                              int64_t offset, int64_t length, int64_t total);

 private:
  Result<Listing> listing(std::stop_token st, const api::Target& target, std::string_view key);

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

// The first JSON value of a body as a document, reading no further than
// needed: at most limit bytes of text and maxValues values (decodeDocument).
Result<qv::json> decodeJsonBody(HttpResponse& resp, size_t limit, size_t maxValues = SIZE_MAX,
                                size_t maxString = SIZE_MAX);

// Reads and drops an answer the client has no use for, at most
// kMaxUnreadAnswer bytes of it: a body that goes on is left unread (its
// connection is then not reused), so that an endless answer cannot hold the
// request forever. Only a failure of the transfer is an error.
Status discardAnswer(HttpResponse& resp);

}  // namespace qv
