/*
 * Carries out one HttpRequest as a blocking libcurl transfer and gathers the answer in an
 * HttpResponse. httpDo sets up an easy handle whose callbacks reach the caller's request and the
 * growing response through one Ctx on its stack; httpGet and httpPost only fill in a request and
 * hand it on. A transfer that fails returns libcurl's text in error and a status of 0.
 */
#include "support/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace qvtest {

namespace {

struct Ctx {
  const HttpRequest* req;
  HttpResponse* res;
  size_t sent = 0;
};

size_t onWrite(char* p, size_t s, size_t n, void* u) {
  static_cast<Ctx*>(u)->res->body.append(p, s * n);
  return s * n;
}

// libcurl passes one header line per call, the status line and the closing blank line included;
// those without a colon are skipped. "Content-Type: text/plain\r\n" is stored as "content-type"
// with "text/plain". A repeated header keeps its last value.
size_t onHeader(char* p, size_t s, size_t n, void* u) {
  std::string line(p, s * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
    static_cast<Ctx*>(u)->res->headers[name] = v;
  }
  return s * n;
}

size_t onRead(char* buf, size_t s, size_t n, void* u) {
  auto* c = static_cast<Ctx*>(u);
  long r = c->req->bodySource(buf, s * n);
  // The abort makes curl_easy_perform fail, so httpDo reports an error; a return of 0 ends the
  // body normally.
  if (r < 0) return CURL_READFUNC_ABORT;
  return static_cast<size_t>(r);
}

}  // namespace

HttpResponse httpDo(const HttpRequest& r) {
  HttpResponse res;
  CURL* h = curl_easy_init();
  Ctx ctx{&r, &res};
  curl_slist* hdrs = nullptr;
  for (const auto& x : r.headers) hdrs = curl_slist_append(hdrs, x.c_str());
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  // This replaces only the method word; the body options below still decide how a body is sent.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, r.timeoutSec);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (!r.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, r.caFile.c_str());
  if (r.bodySource) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ctx);
    hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
  } else if (r.hasBody || !r.body.empty()) {
    // libcurl keeps this pointer without copying, so r.body must stay unchanged until the transfer
    // ends. The explicit size lets a body hold zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    res.error = curl_easy_strerror(rc);
    res.status = 0;
  } else {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
  }
  // The handle refers to this list during the transfer, so it is freed only afterwards.
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return res;
}

HttpResponse httpGet(const std::string& url, const std::string& token,
                     std::vector<std::string> headers) {
  HttpRequest r;
  r.url = url;
  if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
  r.headers = std::move(headers);
  return httpDo(r);
}

HttpResponse httpPost(const std::string& url, const std::string& token, const std::string& body,
                      std::vector<std::string> headers) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  r.hasBody = true;
  if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
  r.headers = std::move(headers);
  return httpDo(r);
}

}  // namespace qvtest
