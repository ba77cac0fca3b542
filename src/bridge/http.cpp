#include "bridge/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>  // the share locks, which libcurl takes and releases
#include <utility>

#include "core/mutex.h"
#include "core/textutil.h"
#include "platform/proxy.h"
#include "platform/trust.h"

namespace qv {
namespace {

// A response body beyond this much buffered pauses the transfer until read.
constexpr size_t kMaxBuffered = 1 << 20;
// libcurl's receive buffer: the most one write callback hands over.
constexpr size_t kReceiveBuffer = 256 * 1024;
// The same for an answer that may come in gzip. libcurl unpacks all it
// received at once, and while the transfer is paused (the reader has a
// full buffer) it holds what it unpacked: gzip packs up to about a
// thousand to one, so a 256 KiB read of a hostile answer would be held as
// a quarter of a gigabyte, before any cap of the reader could see it.
constexpr size_t kGzipReceiveBuffer = 16 * 1024;
constexpr auto kPollStep = std::chrono::milliseconds(100);

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "300 s", or "250 ms" below a whole second.
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

}  // namespace

struct HttpClient::Impl {
  HttpOptions opts;
  std::atomic<int64_t> stallFloor{1};  // opts.stallFloor, as setStallFloor last set it
  CURLSH* share = nullptr;
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];
  Mutex mu;
  std::vector<std::unique_ptr<Slot>> idle GUARDED_BY(mu);
  ProxyChoice proxies;  // the system's proxy, where the environment names none

  Impl() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    idle.clear();
    curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->shareLocks[d].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) {
    static_cast<Impl*>(p)->shareLocks[d].unlock();
  }
  std::unique_ptr<Slot> acquire() {
    {
      MutexLock lk(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    return std::make_unique<Slot>();
  }
  void release(std::unique_ptr<Slot> s) {
    MutexLock lk(mu);
    if (idle.size() < opts.maxIdleSlots) idle.push_back(std::move(s));
  }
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

  ~State() {
    wake.reset();
    if (slot) {
      curl_multi_remove_handle(slot->multi, slot->easy);
      buf.clear();
      if (buf.capacity() <= 2 * kMaxBuffered) slot->spare.swap(buf);
      if (client) client->release(std::move(slot));
    }
    if (headerList) curl_slist_free_all(headerList);
    if (connectList) curl_slist_free_all(connectList);
  }

  void markSendDone() {
    if (!sendDone) {
      sendDone = true;
      sendDoneAt = std::chrono::steady_clock::now();
    }
  }

  static size_t onRead(char* out, size_t size, size_t n, void* p) {
    auto* s = static_cast<State*>(p);
    size_t cap = size * n;
    if (s->knownLength >= 0) {
      int64_t left = s->knownLength - s->sent;
      if (left <= 0) {
        s->markSendDone();
        return 0;
      }
      cap = std::min<size_t>(cap, static_cast<size_t>(left));
    }
    size_t got = 0;
    if (s->body) {
      got = std::min(cap, s->body->size() - static_cast<size_t>(s->sent));
      std::memcpy(out, s->body->data() + s->sent, got);
    } else if (s->stream) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = s->stream(out, cap);
      s->ownTime += std::chrono::steady_clock::now() - t0;
      if (!r) {
        s->bodyError = r.error();
        return CURL_READFUNC_ABORT;
      }
      got = *r;
    }
    s->sent += static_cast<int64_t>(got);
    if (got == 0 || (s->knownLength >= 0 && s->sent >= s->knownLength)) s->markSendDone();
    if (got == 0 && s->knownLength >= 0 && s->sent < s->knownLength) {
      s->bodyError = Error("request body ended before its announced length");
      return CURL_READFUNC_ABORT;
    }
    return got;
  }

  // Puts the body back at its start. A stream none of which was taken yet
  // needs nothing; one that was needs its source to rewind.
  bool restartBody() {
    if (sent == 0) return true;
    if (stream && (!rewind || !rewind())) return false;
    sent = 0;
    sendDone = false;
    bodyError.reset();
    return true;
  }

  // libcurl wants the body from its start again: a request it repeats on a
  // fresh connection after a reused one died, or an answer that came before
  // the whole body went out. A request sent once says no, and fails.
  static int onSeek(void* p, curl_off_t offset, int origin) {
    auto* s = static_cast<State*>(p);
    if (s->once || offset != 0 || origin != SEEK_SET || !s->restartBody())
      return CURL_SEEKFUNC_CANTSEEK;
    return CURL_SEEKFUNC_OK;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* s = static_cast<State*>(p);
    std::string_view line(data, size * n);
    s->headerBytes += static_cast<int64_t>(line.size());
    if (line.starts_with("HTTP/")) {
      s->headers.clear();
      s->headersDone = false;
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(s->slot->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        s->status = code;
        s->headersDone = true;
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      s->headers.emplace_back(lower(trimSpace(line.substr(0, colon))),
                              std::string(trimSpace(line.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* p) {
    auto* s = static_cast<State*>(p);
    if (s->sink) {
      const auto t0 = std::chrono::steady_clock::now();
      Status r = (*s->sink)(data, size * n);
      s->ownTime += std::chrono::steady_clock::now() - t0;
      if (!r) {
        s->sinkError = r.error();
        return 0;  // fewer bytes than given: libcurl ends the transfer
      }
      s->sunk += static_cast<int64_t>(size * n);
      return size * n;
    }
    if (s->buf.size() - s->bufOff >= kMaxBuffered) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (s->bufOff > 0 && s->bufOff == s->buf.size()) {
      s->buf.clear();
      s->bufOff = 0;
    }
    // A reader that takes part of the buffer at a time leaves its read
    // prefix in place; dropped before the buffer would grow, so that the
    // buffer stays near kMaxBuffered (and small enough to be kept as the
    // slot's spare) instead of doubling past it, a fresh run of page faults
    // each time.
    if (s->bufOff > 0 && s->buf.size() + size * n > s->buf.capacity()) {
      s->buf.erase(0, s->bufOff);
      s->bufOff = 0;
    }
    s->buf.append(data, size * n);
    return size * n;
  }

  Error transportError() const {
    if (sinkError) return *sinkError;
    if (bodyError) return *bodyError;
    const char* text = errbuf[0] ? errbuf : curl_easy_strerror(result);
    return Error(fmt::format("{} \"{}\": {}", method, url, text));
  }

  void fail(Error e) {
    if (!failure) failure = std::move(e);
    done = true;
  }

  // Bytes moved so far in either direction: what went out on the
  // connection, and what came in (headers and body as received).
  int64_t movedBytes() const {
    curl_off_t up = 0, down = 0;
    curl_easy_getinfo(slot->easy, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(slot->easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    return static_cast<int64_t>(up) + static_cast<int64_t>(down) + headerBytes + sent;
  }

  // True when fewer than stallFloor bytes moved in the stall bound's worth
  // of waiting. A window ends (and the next begins) once the floor is
  // reached, so a transfer that moves does so window after window. Time in
  // which the answer waits in a full buffer for its reader is this side's
  // doing and restarts the count.
  bool stalled() {
    if (stallTimeout.count() <= 0) return false;
    const auto now = std::chrono::steady_clock::now();
    const int64_t moved = movedBytes();
    const auto own = std::exchange(ownTime, {});
    if (paused || buf.size() - bufOff >= kMaxBuffered) {
      watching = true;
      lastMoved = moved;
      watched = {};
      lastStepAt = now;
      return false;
    }
    // Coming back from away, the wait starts now.
    if (watching)
      watched += std::max<std::chrono::steady_clock::duration>(now - lastStepAt - own, {});
    watching = true;
    lastStepAt = now;
    if (moved - lastMoved >= stallFloor) {
      lastMoved = moved;
      watched = {};
      return false;
    }
    return watched > stallTimeout;
  }

  Error stallError() const {
    if (stallFloor <= 1)
      return Error(
          fmt::format("{} \"{}\": no data moved either way for {}; the connection is "
                      "taken as broken",
                      method, url, durationText(stallTimeout)));
    return Error(
        fmt::format("{} \"{}\": fewer than {} bytes moved either way in {}; the "
                    "connection is taken as broken",
                    method, url, stallFloor, durationText(stallTimeout)));
  }

  // One round of work on the transfer: run libcurl, collect its end, check
  // cancellation and the header time-out, and wait a little when idle.
  void step(bool mayWait) {
    if (done) return;
    if (st.stop_requested()) return fail(Error::cancelled());
    const size_t bufferedBefore = buf.size() - bufOff;
    const int64_t sunkBefore = sunk;
    const bool headersBefore = headersDone;
    int running = 0;
    curl_multi_perform(slot->multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(slot->multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
        if (result != CURLE_OK) {
          if (st.stop_requested() && !sinkError)
            failure = Error::cancelled();
          else
            failure = transportError();
        }
      }
    }
    if (done) return;
    if (st.stop_requested()) return fail(Error::cancelled());
    if (!sendDone && body == nullptr && !stream) {
      curl_off_t pre = 0;
      curl_easy_getinfo(slot->easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
      if (pre > 0) markSendDone();
    }
    if (stalled()) return fail(stallError());
    if (sendDone && !headersDone && headerTimeout.count() > 0 &&
        std::chrono::steady_clock::now() - sendDoneAt > headerTimeout)
      return fail(Error(fmt::format("{} \"{}\": timeout awaiting response headers", method, url)));
    // Wait for the network only when this round moved nothing: after a
    // resumed pause, or while data streams in, the next round must come at
    // once or every buffer refill would cost a whole poll step.
    bool progressed = buf.size() - bufOff != bufferedBefore || sunk != sunkBefore ||
                      headersDone != headersBefore || paused;
    if (mayWait && !progressed)
      curl_multi_poll(slot->multi, nullptr, 0, static_cast<int>(kPollStep.count()), nullptr);
  }
};

HttpResponse::HttpResponse(std::unique_ptr<State> s) : s_(std::move(s)) {}
HttpResponse::~HttpResponse() = default;

long HttpResponse::status() const {
  return s_->status;
}
const std::string& HttpResponse::url() const {
  return s_->url;
}

std::string HttpResponse::header(std::string_view name) const {
  std::string n = lower(name);
  for (const auto& [k, v] : s_->headers)
    if (k == n) return v;
  return "";
}

bool HttpResponse::hasHeader(std::string_view name) const {
  std::string n = lower(name);
  for (const auto& h : s_->headers)
    if (h.first == n) return true;
  return false;
}

Result<size_t> HttpResponse::read(char* out, size_t n) {
  State& s = *s_;
  while (s.bufOff == s.buf.size()) {
    if (s.done) {
      if (s.failure) return err(*s.failure);
      return 0;
    }
    if (s.paused) {
      s.paused = false;
      curl_easy_pause(s.slot->easy, CURLPAUSE_CONT);  // may deliver data at once
      continue;
    }
    s.step(true);
  }
  size_t k = std::min(n, s.buf.size() - s.bufOff);
  s.watching = false;  // the reader goes off with its bytes; its next wait starts afresh
  std::memcpy(out, s.buf.data() + s.bufOff, k);
  s.bufOff += k;
  if (s.bufOff == s.buf.size()) {
    s.buf.clear();
    s.bufOff = 0;
  }
  return k;
}

Status HttpResponse::readEach(const ByteSink& sink) {
  State& s = *s_;
  // Bytes that came with the headers, or before a switch from read().
  if (s.bufOff < s.buf.size()) {
    const size_t k = s.buf.size() - s.bufOff;
    s.bufOff = s.buf.size();
    if (Status r = sink(s.buf.data() + s.buf.size() - k, k); !r) return r;
  }
  s.buf.clear();
  s.bufOff = 0;
  s.sink = &sink;
  s.watching = false;
  if (s.paused && !s.done) {
    s.paused = false;
    curl_easy_pause(s.slot->easy, CURLPAUSE_CONT);  // may hand held data to the sink at once
  }
  while (!s.done) {
    if (s.sinkError) {
      s.fail(*s.sinkError);
      break;
    }
    s.step(true);
  }
  s.sink = nullptr;
  if (s.sinkError) return err(*s.sinkError);
  if (s.failure) return err(*s.failure);
  return {};
}

Result<std::string> HttpResponse::readAll(size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto r = read(buf, sizeof buf);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return out;
    if (out.size() + *r > limit) return errf("answer longer than {} bytes", limit);
    out.append(buf, *r);
  }
}

Status HttpResponse::drain() {
  char buf[65536];
  for (;;) {
    auto r = read(buf, sizeof buf);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return {};
  }
}

HttpClient::HttpClient(HttpOptions o) {
  globalInit();
  impl_ = std::make_shared<Impl>();
  impl_->opts = o;
  impl_->stallFloor = o.stallFloor;
}

void HttpClient::setStallFloor(int64_t bytes) {
  impl_->stallFloor = bytes;
}

void HttpClient::limitStallFloor(int64_t rate, int64_t streams) {
  setStallFloor(stallFloorFor(rate, streams, impl_->opts.stallTimeout, impl_->opts.stallFloor));
}

int64_t HttpClient::stallFloor() const {
  return impl_->stallFloor.load();
}

int64_t stallFloorFor(int64_t rate, int64_t streams, std::chrono::milliseconds window,
                      int64_t floor) {
  if (rate <= 0) return std::max<int64_t>(floor, 1);
  // In long double: rate times the window can pass 64 bits.
  const long double share = static_cast<long double>(rate) / std::max<int64_t>(streams, 1) *
                            static_cast<long double>(window.count()) / 1000.0L / 4.0L;
  if (share >= static_cast<long double>(floor)) return std::max<int64_t>(floor, 1);
  return std::max<int64_t>(static_cast<int64_t>(share), 1);
}

HttpClient::~HttpClient() = default;

std::optional<UrlParts> parseUrl(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      UrlParts p;
      p.scheme = lower(scheme);
      p.host = lower(host);
      if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port)
        p.port = std::strtol(port, nullptr, 10);
      out = p;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

namespace {

// A dotted-decimal IPv4 address: four parts of 1 to 3 digits, each at most
// 255.
std::optional<uint32_t> parseIpv4(std::string_view h) {
  uint32_t addr = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (h.empty() || h.front() != '.') return std::nullopt;
      h.remove_prefix(1);
    }
    size_t n = 0;
    unsigned v = 0;
    while (n < h.size() && n < 3 && std::isdigit(static_cast<unsigned char>(h[n])))
      v = v * 10 + static_cast<unsigned>(h[n++] - '0');
    if (n == 0 || v > 255) return std::nullopt;
    h.remove_prefix(n);
    addr = (addr << 8) | v;
  }
  if (!h.empty()) return std::nullopt;
  return addr;
}

// An IPv6 address as its eight 16-bit groups ("::" shorthand and a dotted
// IPv4 tail allowed, no zone).
std::optional<std::array<uint16_t, 8>> parseIpv6(std::string_view h) {
  std::vector<uint16_t> head, tail;
  bool gap = false;
  if (h.starts_with("::")) {
    gap = true;
    h.remove_prefix(2);
  }
  while (!h.empty()) {
    auto& groups = gap ? tail : head;
    if (auto v4 = parseIpv4(h)) {  // the last 32 bits in dotted form
      groups.push_back(static_cast<uint16_t>(*v4 >> 16));
      groups.push_back(static_cast<uint16_t>(*v4 & 0xFFFF));
      h = {};
      break;
    }
    size_t n = 0;
    unsigned v = 0;
    while (n < h.size() && n < 4 && std::isxdigit(static_cast<unsigned char>(h[n]))) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(h[n++])));
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (n == 0) return std::nullopt;
    groups.push_back(static_cast<uint16_t>(v));
    h.remove_prefix(n);
    if (h.empty()) break;
    if (h.starts_with("::")) {
      if (gap) return std::nullopt;
      gap = true;
      h.remove_prefix(2);
    } else if (h.front() == ':' && h.size() > 1) {
      h.remove_prefix(1);
    } else {
      return std::nullopt;
    }
  }
  const size_t total = head.size() + tail.size();
  if (total > 8 || (!gap && total != 8) || (gap && total == 8)) return std::nullopt;
  std::array<uint16_t, 8> out{};
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(tail.begin(), tail.end(), out.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return out;
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
  std::string h = lower(host);
  if (h == "localhost") return true;
  if (auto v4 = parseIpv4(h)) return (*v4 >> 24) == 127;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto v6 = parseIpv6(h);
  if (!v6) return false;
  const auto& g = *v6;
  const bool zeros5 = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
  if (zeros5 && g[5] == 0 && g[6] == 0 && g[7] == 1) return true;  // ::1
  // ::ffff:127.x.y.z reaches the IPv4 loopback.
  return zeros5 && g[5] == 0xFFFF && (g[6] >> 8) == 127;
}

namespace {

void setupEasy(CURL* e, const HttpOptions& o, CURLSH* share) {
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust store is the system's, replaceable the way OpenSSL tools are.
  const TrustStore trust = trustStore();
  if (!trust.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, trust.caFile.c_str());
  if (!trust.caDir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, trust.caDir.c_str());
  if (trust.native)
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

// ref resolved against base, as a browser resolves a link; empty when
// either is unusable.
std::string resolveUrl(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

Result<std::unique_ptr<HttpResponse>> HttpClient::send(std::stop_token st, HttpRequest req) {
  if (st.stop_requested()) return err(Error::cancelled());
  auto start = parseUrl(req.url);
  if (!start) return errf("{} \"{}\": not a valid URL", req.method, req.url);
  bool httpsOnly = start->scheme == "https";
  if (req.plainHttpLoopbackOnly && start->scheme == "http" && !isLoopbackHost(start->host))
    return errf("{} \"{}\": refusing plain http to {}, which is not this machine", req.method,
                req.url, start->host);
  const UrlParts origin = *start;

  for (int hop = 0;; ++hop) {
    auto s = std::make_unique<HttpResponse::State>();
    s->client = impl_;
    s->slot = impl_->acquire();
    s->buf.swap(s->slot->spare);
    // Room for a full buffer and one more delivery, set aside (not touched)
    // at once: grown by doubling instead, the buffer would pass 2 MiB and
    // fault in pages it never needs.
    if (s->buf.capacity() < kMaxBuffered + kReceiveBuffer)
      s->buf.reserve(kMaxBuffered + kReceiveBuffer);
    s->st = st;
    s->method = req.method;
    s->url = req.url;
    s->headerTimeout = impl_->opts.headerTimeout;
    s->stallTimeout = impl_->opts.stallTimeout;
    s->stallFloor = std::max<int64_t>(impl_->stallFloor.load(), 1);
    CURL* e = s->slot->easy;
    setupEasy(e, impl_->opts, impl_->share);
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    // A host on this machine is reached directly, whatever the proxy
    // variables say: plain http is allowed to it only because its bytes,
    // the token among them, never leave the machine. Set per hop, since a
    // redirect can lead from one kind of host to the other.
    if (auto here = parseUrl(req.url); here && isLoopbackHost(here->host)) {
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    } else if (std::string p =
                   here ? impl_->proxies.forUrl(req.url, here->scheme, here->host, here->port) : "";
               !p.empty()) {
      // The system's proxy signs the user in with their logon (SSPI, the
      // empty name), never with a password sent as Basic.
      curl_easy_setopt(e, CURLOPT_PROXY, p.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYAUTH, CURLAUTH_NEGOTIATE | CURLAUTH_NTLM);
      curl_easy_setopt(e, CURLOPT_PROXYUSERPWD, ":");
    }
    for (const auto& c : impl_->opts.connectTo)
      s->connectList = curl_slist_append(s->connectList, c.c_str());
    if (s->connectList) curl_easy_setopt(e, CURLOPT_CONNECT_TO, s->connectList);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::State::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::State::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
    if (req.acceptGzip) {
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
      curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kGzipReceiveBuffer));
    }
    if (req.freshConnection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);

    bool hasBody = req.body.has_value() || static_cast<bool>(req.stream);
    if (hasBody) {
      s->body = req.body ? &*req.body : nullptr;
      s->stream = req.stream;
      s->rewind = req.rewind;
      s->once = req.once;
      s->knownLength = req.body ? static_cast<int64_t>(req.body->size()) : req.streamLength;
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &HttpResponse::State::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, s.get());
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &HttpResponse::State::onSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, s.get());
      if (s->knownLength >= 0)
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(s->knownLength));
    } else if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, "");
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    for (const auto& [k, v] : req.headers) {
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      s->headerList = curl_slist_append(s->headerList, line.c_str());
    }
    // No "Expect: 100-continue" round trip before bodies.
    s->headerList = curl_slist_append(s->headerList, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->headerList);

    CURLM* multi = s->slot->multi;
    s->wake.emplace(st, std::function<void()>([multi] { curl_multi_wakeup(multi); }));
    curl_multi_add_handle(multi, e);
    while (!s->headersDone && !s->done) s->step(true);
    if (s->failure) return err(*s->failure);
    if (!s->headersDone) {
      // The transfer ended without a final answer (should not happen with
      // HTTP, but an empty reply must not pass as success).
      return errf("{} \"{}\": empty reply from server", req.method, req.url);
    }

    std::string location;
    for (const auto& [k, v] : s->headers)
      if (k == "location") location = v;
    if (!isRedirect(s->status) || location.empty()) {
      s->watching = false;  // the caller's first read starts its own wait
      return std::make_unique<HttpResponse>(std::move(s));
    }
    if (hop >= impl_->opts.maxRedirects)
      return errf("{} \"{}\": stopped after {} redirects", req.method, req.url,
                  impl_->opts.maxRedirects);
    // Resolved here rather than taken from libcurl's redirect URL, which a
    // reused handle does not always fill in.
    const std::string next = resolveUrl(req.url, location);
    auto parts = parseUrl(next);
    if (!parts || (parts->scheme != "https" && parts->scheme != "http"))
      return errf("{} \"{}\": redirect to an unusable address", req.method, req.url);
    if (httpsOnly && parts->scheme != "https")
      return errf("{} \"{}\": refusing to follow a redirect from https to {}", req.method, req.url,
                  parts->scheme);
    if (req.plainHttpLoopbackOnly && parts->scheme == "http" && !isLoopbackHost(parts->host))
      return errf(
          "{} \"{}\": refusing to follow a redirect to plain http on {}, which is not this "
          "machine",
          req.method, req.url, parts->host);
    if (parts->scheme != origin.scheme || parts->host != origin.host ||
        parts->port != origin.port) {
      // Secrets stay with the host they were meant for.
      std::erase_if(req.headers, [&](const auto& h) {
        std::string n = lower(h.first);
        for (const auto& sname : req.sensitiveHeaders)
          if (lower(sname) == n) return true;
        return false;
      });
    }
    long code = s->status;
    if (code == 301 || code == 302 || code == 303) {
      if (req.method != "GET" && req.method != "HEAD") {
        req.method = "GET";
        req.body.reset();
        req.stream = nullptr;
        std::erase_if(req.headers, [](const auto& h) {
          std::string n = lower(h.first);
          return n == "content-type" || n == "content-length" || n == "content-encoding";
        });
      }
    } else if (!s->restartBody()) {
      // 307 and 308 want the same body again, and this one is partly gone.
      return errf(
          "{} \"{}\": the server redirected the upload to {} after part of it was sent, and "
          "it cannot be sent again; use that address as the bridge URL",
          req.method, req.url, next);
    }
    req.url = next;
    // s goes out of scope: the redirect answer is dropped with its connection.
  }
}

}  // namespace qv
