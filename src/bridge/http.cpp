#include "bridge/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "bridge/http_transfer.h"
#include "bridge/url.h"
#include "core/textutil.h"
#include "platform/trust.h"

namespace qv {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

}  // namespace

HttpClient::Impl::Impl() {
  share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpClient::Impl::~Impl() {
  idle.clear();
  curl_share_cleanup(share);
}

void HttpClient::Impl::lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
  static_cast<Impl*>(p)->shareLocks[d].lock();
}

void HttpClient::Impl::unlock(CURL*, curl_lock_data d, void* p) {
  static_cast<Impl*>(p)->shareLocks[d].unlock();
}

std::unique_ptr<Slot> HttpClient::Impl::acquire() {
  return idle.take();
}

void HttpClient::Impl::release(std::unique_ptr<Slot> s) {
  idle.give(std::move(s));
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
        std::string n = asciiLower(h.first);
        for (const auto& sname : req.sensitiveHeaders)
          if (asciiLower(sname) == n) return true;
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
          std::string n = asciiLower(h.first);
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
