#pragma once
// The inside of the HTTP client, shared by its two halves: the connection
// slots and their pool (HttpClient::Impl), and the state of one transfer
// with the libcurl callbacks that fill it (HttpResponse::State). http.cpp
// keeps the pool, sets each transfer up and follows redirects;
// http_transfer.cpp moves a transfer's bytes, watches it for stalls and
// hands its body to the reader. Nothing outside these two files includes
// this header.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "bridge/http.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/reuse_pool.h"
#include "platform/proxy.h"

namespace qv {

// A response body beyond this much buffered pauses the transfer until read.
inline constexpr size_t kMaxBuffered = 1 << 20;
// libcurl's receive buffer: the most one write callback hands over.
inline constexpr size_t kReceiveBuffer = 256 * 1024;
// The same for an answer that may come in gzip. libcurl unpacks all it
// received at once, and while the transfer is paused (the reader has a
// full buffer) it holds what it unpacked: gzip packs up to about a
// thousand to one, so a 256 KiB read of a hostile answer would be held as
// a quarter of a gigabyte, before any cap of the reader could see it.
inline constexpr size_t kGzipReceiveBuffer = 16 * 1024;

// One connection home: a multi handle and the easy handle that runs in it.
// The multi handle owns the connection cache, so the connection survives
// between requests of the same slot.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // The answer buffer of the slot's last request, kept for its next one:
  // each answer would otherwise grow a fresh buffer up to a megabyte, and
  // pay a page fault for every page of it, on every request.
  std::string spare;
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct HttpClient::Impl {
  HttpOptions opts;
  std::atomic<int64_t> stallFloor{1};  // opts.stallFloor, as setStallFloor last set it
  CURLSH* share = nullptr;
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];
  // Slots between requests, as many as opts.maxIdleSlots says when one
  // comes back.
  ReusePool<Slot> idle{
      {}, [this](const std::unique_ptr<Slot>&, size_t n) { return n < opts.maxIdleSlots; }};
  ProxyChoice proxies;  // the system's proxy, where the environment names none

  Impl();
  ~Impl();
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p);
  static void unlock(CURL*, curl_lock_data d, void* p);
  std::unique_ptr<Slot> acquire();
  void release(std::unique_ptr<Slot> s);
};

struct HttpResponse::State {
  std::shared_ptr<HttpClient::Impl> client;
  std::unique_ptr<Slot> slot;
  std::stop_token st;
  std::optional<std::stop_callback<std::function<void()>>> wake;
  curl_slist* headerList = nullptr;
  curl_slist* connectList = nullptr;
  std::chrono::milliseconds headerTimeout{0};
  std::chrono::milliseconds stallTimeout{0};
  int64_t stallFloor = 1;
  // The stall watch: it counts only time in which someone waits on the
  // transfer (the sender for the headers, a reader for body bytes). Time in
  // which the reader was away doing its own work, or in which this side's
  // own callbacks ran (a body source waiting on the limiter, a sink
  // writing to disk), is this side's, not the peer's. lastMoved: bytes
  // moved either way when the window began; watched: the waiting time
  // since; ownTime: time spent in callbacks since the last step.
  bool watching = false;
  int64_t lastMoved = 0;
  std::chrono::steady_clock::duration watched{};
  std::chrono::steady_clock::time_point lastStepAt{};
  std::chrono::steady_clock::duration ownTime{};
  int64_t headerBytes = 0;
  std::string method;
  std::string url;

  // Request body.
  const std::string* body = nullptr;
  ByteSource stream;
  Rewind rewind;
  bool once = false;  // libcurl may not start the body again (see HttpRequest::once)
  int64_t knownLength = -1;
  int64_t sent = 0;
  std::optional<Error> bodyError;
  bool sendDone = false;
  std::chrono::steady_clock::time_point sendDoneAt{};

  // Answer.
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  bool headersDone = false;
  std::string buf;
  size_t bufOff = 0;
  // While readEach runs: where body bytes go instead of buf, the error it
  // gave, and the bytes handed to it (for the wait in step).
  const ByteSink* sink = nullptr;
  std::optional<Error> sinkError;
  int64_t sunk = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> failure;  // set once the transfer failed
  char errbuf[CURL_ERROR_SIZE] = {0};

  ~State();

  // The libcurl callbacks; p is the State.
  static size_t onRead(char* out, size_t size, size_t n, void* p);
  // libcurl wants the body from its start again: a request it repeats on a
  // fresh connection after a reused one died, or an answer that came before
  // the whole body went out. A request sent once says no, and fails.
  static int onSeek(void* p, curl_off_t offset, int origin);
  static size_t onHeader(char* data, size_t size, size_t n, void* p);
  static size_t onWrite(char* data, size_t size, size_t n, void* p);

  // Puts the body back at its start. A stream none of which was taken yet
  // needs nothing; one that was needs its source to rewind.
  bool restartBody();
  void markSendDone();

  Error transportError() const;
  // Ends the transfer; the first failure is the one it keeps.
  void fail(Error e);

  // Bytes moved so far in either direction: what went out on the
  // connection, and what came in (headers and body as received).
  int64_t movedBytes() const;

  // True when fewer than stallFloor bytes moved in the stall bound's worth
  // of waiting. A window ends (and the next begins) once the floor is
  // reached, so a transfer that moves does so window after window. Time in
  // which the answer waits in a full buffer for its reader is this side's
  // doing and restarts the count.
  bool stalled();
  Error stallError() const;

  // One round of work on the transfer: run libcurl, collect its end, check
  // cancellation and the header time-out, and wait a little when idle.
  void step(bool mayWait);
};

}  // namespace qv
