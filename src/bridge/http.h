#pragma once
// HTTP client on libcurl. One HttpClient per run; safe for concurrent use.
// Connections are kept per slot (a multi handle with its easy handle) and
// slots are reused, so a worker's next request rides a warm connection; DNS
// and TLS sessions are shared between all slots.
//
// A response is returned as soon as its headers have arrived; its body is
// then pulled with read(), which drives the transfer, so nothing is buffered
// beyond about a megabyte. Redirects are followed here, not by libcurl: at
// most maxRedirects, never from https to anything else, and the request's
// sensitive headers are dropped when a redirect leaves the original host.
// A 307/308 repeats the method and the body: a streamed body goes again
// only when none of it was taken yet or its source can rewind; otherwise
// the request fails with the address it was sent to.
//
// Proxies come from the environment as libcurl reads them, else from the
// system's settings (platform/proxy.h), except for a loopback host
// (isLoopbackHost, bridge/url.h): a bridge on this machine is always
// reached directly, so that what plain http carries to it never leaves the
// machine.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace qv {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // a body of known length
  ByteSource stream;                // a streamed body (used when set)
  // Puts the stream back at its start, called on the thread that sends;
  // none: the stream cannot start again.
  Rewind rewind;
  int64_t streamLength = -1;                  // Content-Length of the stream; -1: chunked
  bool acceptGzip = true;                     // announce and decode gzip
  std::vector<std::string> sensitiveHeaders;  // not carried to another host
  // Plain http only to a host on this machine, for the first URL and every
  // redirect: what such a request carries (a batch's bytes, say) must not
  // cross a network unencrypted, with or without its secrets.
  bool plainHttpLoopbackOnly = false;
  // Sent once, whatever the transport would do on its own. libcurl sends a
  // request again, on a fresh connection, when the reused connection it
  // went out on closes without an answer; the peer may have read it and
  // acted on it all the same (counted a transfer, stored a batch). Such a
  // request fails instead: its body is not given back for a second send.
  // A redirect, which this client follows itself, still sends it on.
  bool once = false;
  // On a connection of its own, opened for it: with no reused connection
  // to die under it, libcurl has no reason to send it twice, bodiless or
  // not. Costs a connection setup, so it is for the odd request only.
  bool freshConnection = false;
};

struct HttpOptions {
  // From the end of sending the request to the answer's headers; 0: no limit.
  std::chrono::milliseconds headerTimeout{300000};
  // TCP connect plus TLS handshake.
  std::chrono::milliseconds connectTimeout{40000};
  // A request that moves fewer than stallFloor bytes in either direction
  // over this long fails as a broken connection does: nothing waits for
  // ever on a peer that stopped mid-answer (or stopped taking the
  // request), nor on one that trickles a byte now and then. 0: no limit.
  // Only time in which this side waits on the peer counts: not the time
  // its reader is away or its body source is slow (a limiter's wait), nor
  // time in which it holds the answer back (its buffer is full because the
  // reader is busy).
  std::chrono::milliseconds stallTimeout{300000};
  // Bytes per stallTimeout below which a request counts as stalled; 1: only
  // a request that moves nothing at all. 64 KiB in 300 s is about 220
  // bytes a second: far below any line a transfer runs on, far above a
  // trickle that would hold a command for hours. See stallFloorFor.
  int64_t stallFloor = 64 * 1024;
  int maxRedirects = 10;
  size_t maxIdleSlots = 32;
  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries: requests for HOST:PORT
  // connect to the other address instead (through a proxy too, whose
  // tunnel then goes there), while the URL, the TLS name check and the
  // proxy choice keep HOST. Lets tests give a server on 127.0.0.1 a name
  // that is not a loopback one.
  std::vector<std::string> connectTo{};
};

class HttpResponse {
 public:
  struct State;
  explicit HttpResponse(std::unique_ptr<State> s);
  ~HttpResponse();  // closes the body; an unfinished transfer drops its connection
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  long status() const;
  // First value of a header, names compared without case; empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  const std::string& url() const;  // the URL that answered (after redirects)

  // Reads body bytes; 0 at the end of the body.
  Result<size_t> read(char* buf, size_t n);
  // Hands the rest of the body to sink as it arrives, straight from the
  // transfer's receive buffer: no copy on the way and no pause, where
  // read() copies every byte twice. Returns at the end of the body, on a
  // transport failure, or with the sink's first error (the transfer is then
  // dropped). Time spent in the sink does not count as a stall.
  Status readEach(const ByteSink& sink);
  // Reads the body to its end, failing when it is longer than limit.
  Result<std::string> readAll(size_t limit);
  // Reads and drops the rest of the body.
  Status drain();

 private:
  std::unique_ptr<State> s_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions o = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request; returns once the final answer's headers are in. Any
  // status is a response here; transport failures, time-outs, refused
  // redirects and cancellation are errors.
  Result<std::unique_ptr<HttpResponse>> send(std::stop_token st, HttpRequest req);

  // Replaces the stall floor for the requests sent from now on (a
  // command's limit is known only after its client was made).
  void setStallFloor(int64_t bytes);
  // The floor of the options, lowered for a limit of rate bytes a second
  // over up to `streams` requests at once (stallFloorFor).
  void limitStallFloor(int64_t rate, int64_t streams);
  int64_t stallFloor() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The stall floor for a command whose limit caps all its streams together
// at rate bytes a second, with up to `streams` requests at once: a quarter
// of what the slowest of them moves in a window if the limit is shared
// evenly, never above `floor` and never below 1. A transfer that the limit
// slows down stays well above it.
int64_t stallFloorFor(int64_t rate, int64_t streams, std::chrono::milliseconds window,
                      int64_t floor);

}  // namespace qv
