#include "bridge/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/textutil.h"

namespace qv {
namespace {

// A response body beyond this much buffered pauses the transfer until read.
constexpr size_t kMaxBuffered = 1 << 20;
constexpr auto kPollStep = std::chrono::milliseconds(100);

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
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
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

}  // namespace

struct HttpClient::Impl {
  HttpOptions opts;
  CURLSH* share = nullptr;
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];
  std::mutex mu;  // guards idle
  std::vector<std::unique_ptr<Slot>> idle;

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
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    return std::make_unique<Slot>();
  }
  void release(std::unique_ptr<Slot> s) {
    std::lock_guard lk(mu);
    if (idle.size() < opts.maxIdleSlots) idle.push_back(std::move(s));
  }
};

struct HttpResponse::State {
  std::shared_ptr<HttpClient::Impl> client;
  std::unique_ptr<Slot> slot;
  std::stop_token st;
  std::optional<std::stop_callback<std::function<void()>>> wake;
  curl_slist* headerList = nullptr;
  std::chrono::milliseconds headerTimeout{0};
  std::string method;
  std::string url;

  // Request body.
  const std::string* body = nullptr;
  ByteSource stream;
  Rewind rewind;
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
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> failure;  // set once the transfer failed
  char errbuf[CURL_ERROR_SIZE] = {0};

  ~State() {
    wake.reset();
    if (slot) {
      curl_multi_remove_handle(slot->multi, slot->easy);
      if (client) client->release(std::move(slot));
    }
    if (headerList) curl_slist_free_all(headerList);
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
      auto r = s->stream(out, cap);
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
  // the whole body went out.
  static int onSeek(void* p, curl_off_t offset, int origin) {
    auto* s = static_cast<State*>(p);
    if (offset != 0 || origin != SEEK_SET || !s->restartBody()) return CURL_SEEKFUNC_CANTSEEK;
    return CURL_SEEKFUNC_OK;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* s = static_cast<State*>(p);
    std::string_view line(data, size * n);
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
    if (s->buf.size() - s->bufOff >= kMaxBuffered) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (s->bufOff > 0 && s->bufOff == s->buf.size()) {
      s->buf.clear();
      s->bufOff = 0;
    }
    s->buf.append(data, size * n);
    return size * n;
  }

  Error transportError() const {
    if (bodyError) return *bodyError;
    const char* text = errbuf[0] ? errbuf : curl_easy_strerror(result);
    return Error(fmt::format("{} \"{}\": {}", method, url, text));
  }

  void fail(Error e) {
    if (!failure) failure = std::move(e);
    done = true;
  }

  // One round of work on the transfer: run libcurl, collect its end, check
  // cancellation and the header time-out, and wait a little when idle.
  void step(bool mayWait) {
    if (done) return;
    if (st.stop_requested()) return fail(Error::cancelled());
    const size_t bufferedBefore = buf.size() - bufOff;
    const bool headersBefore = headersDone;
    int running = 0;
    curl_multi_perform(slot->multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(slot->multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
        if (result != CURLE_OK) {
          if (st.stop_requested())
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
    if (sendDone && !headersDone && headerTimeout.count() > 0 &&
        std::chrono::steady_clock::now() - sendDoneAt > headerTimeout)
      return fail(Error(fmt::format("{} \"{}\": timeout awaiting response headers", method, url)));
    // Wait for the network only when this round moved nothing: after a
    // resumed pause, or while data streams in, the next round must come at
    // once or every buffer refill would cost a whole poll step.
    bool progressed =
        buf.size() - bufOff != bufferedBefore || headersDone != headersBefore || paused;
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
  std::memcpy(out, s.buf.data() + s.bufOff, k);
  s.bufOff += k;
  if (s.bufOff == s.buf.size()) {
    s.buf.clear();
    s.bufOff = 0;
  }
  return k;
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

bool isLoopbackHost(const std::string& host) {
  std::string h = lower(host);
  if (h == "localhost" || h == "[::1]" || h == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  if (!h.starts_with("127.")) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.')
      ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  }
  return dots == 3;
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
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust store is the system's, replaceable the way OpenSSL tools are.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(e, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(e, CURLOPT_CAPATH, d);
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
  const UrlParts origin = *start;

  for (int hop = 0;; ++hop) {
    auto s = std::make_unique<HttpResponse::State>();
    s->client = impl_;
    s->slot = impl_->acquire();
    s->st = st;
    s->method = req.method;
    s->url = req.url;
    s->headerTimeout = impl_->opts.headerTimeout;
    CURL* e = s->slot->easy;
    setupEasy(e, impl_->opts, impl_->share);
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::State::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::State::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
    if (req.acceptGzip) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");

    bool hasBody = req.body.has_value() || static_cast<bool>(req.stream);
    if (hasBody) {
      s->body = req.body ? &*req.body : nullptr;
      s->stream = req.stream;
      s->rewind = req.rewind;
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
