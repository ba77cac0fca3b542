/*
 * Sends authorised requests to the bridge and turns their outcome into a response, a decoded JSON
 * value or an error. Client::json goes through Client::req, which checks the URL, merges the
 * headers, hands the request to the shared HttpClient and converts a status of 400 or more with
 * apiErrorFrom. Around that step, json adds the content type when there is a body, then either
 * decodes the answer under a cap or drains it. newClient loads the configuration and refuses an
 * empty token before a client exists.
 */
#include "bridge/client.h"

#include <algorithm>
#include <charconv>

#include "bridge/api/headers.h"
#include "bridge/api/json_document.h"
#include "bridge/api/routes.h"
#include "bridge/retry.h"
#include "bridge/url.h"
#include "build_info.h"
#include "core/textutil.h"
#include "platform/sysinfo.h"

namespace qv {

std::string userAgent() {
  return fmt::format("quorvel-cli/{} ({}/{})", kVersion, buildOs(), buildArch());
}

Client::Client(Config cfg, HttpOptions httpOpts, size_t maxAnswer)
    : cfg_(std::move(cfg)), http_(std::make_shared<HttpClient>(httpOpts)), maxAnswer_(maxAnswer) {}

Error apiErrorFrom(HttpResponse& resp) {
  ApiError a;
  a.Status = resp.status();
  std::string head;
  char buf[4096];
  while (head.size() < 4096) {
    auto r = resp.read(buf, 4096 - head.size());
    if (!r || *r == 0) break;
    head.append(buf, *r);
  }
  // The raw text is the fallback: a body that is not JSON, or one cut at 4096 bytes so that it no
  // longer parses, keeps it. For {"error":"locked","passcode":true} the message becomes "locked";
  // passcode is looked at just when there is such an error text.
  a.Message = std::string(trimSpace(head));
  try {
    auto j = qv::json::parse(head);
    if (j.is_object()) {
      auto it = j.find("error");
      if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
        a.Message = it->get<std::string>();
        bool pc = false;
        readBool(j, "passcode", pc);
        a.Passcode = pc;
      }
    }
  } catch (const qv::json::exception&) {
  }
  a.Retry = parseRetryAfter(resp.header(api::header::kRetryAfter));
  return Error::api(std::move(a));
}

Result<std::unique_ptr<HttpResponse>> Client::req(std::stop_token st, std::string_view method,
                                                  std::string_view path, ReqBody body,
                                                  const std::map<std::string, std::string>& headers,
                                                  Delivery delivery) {
  HttpRequest r;
  r.method = std::string(method);
  r.url = cfg_.URL + std::string(path);
  auto u = parseUrl(r.url);
  if (!u) return errf("{} \"{}\": not a valid bridge URL", method, r.url);
  if (u->scheme == "http" && !isLoopbackHost(u->host))
    return errf("refusing to send the bridge token over plain http to {}; use an https URL",
                u->host);

  // Header map: later entries replace earlier ones of the same name.
  std::vector<std::pair<std::string, std::string>> hs = {
      {api::header::kAuthorization, api::kBearer + cfg_.Token},
      {api::header::kUserAgent, userAgent()},
  };
  if (!cfg_.Passcode.empty()) hs.emplace_back(api::header::kPasscode, cfg_.Passcode);
  // Names compare without case, so a caller's "user-agent" replaces the default instead of going
  // out as a second header.
  auto setHeader = [&](const std::string& k, const std::string& v) {
    for (auto& h : hs) {
      if (strcasecmp(h.first.c_str(), k.c_str()) == 0) {
        h.second = v;
        return;
      }
    }
    hs.emplace_back(k, v);
  };
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), api::header::kContentLength) == 0) {
      // The announced length of a stream; libcurl writes the header itself.
      int64_t n = -1;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // A value counts when all of it is a number: "512" sets the length, "512x" leaves
      // streamLength at its default.
      if (ec == std::errc() && p == v.data() + v.size()) r.streamLength = n;
      continue;
    }
    // A range of a compressed answer would count compressed bytes, so acceptGzip goes off and
    // offsets stay offsets into the file.
    if (strcasecmp(k.c_str(), api::header::kRange) == 0) r.acceptGzip = false;
    setHeader(k, v);
  }
  r.headers = std::move(hs);
  r.sensitiveHeaders = {api::header::kAuthorization, api::header::kPasscode, api::header::kCookie};
  r.plainHttpLoopbackOnly = true;
  r.once = delivery != Delivery::any;
  r.freshConnection = delivery == Delivery::onceFresh;
  r.body = std::move(body.data);
  r.stream = std::move(body.stream);
  r.rewind = std::move(body.rewind);

  auto resp = http_->send(st, std::move(r));
  if (!resp) return std::unexpected(resp.error());
  // Statuses below 400 pass through, so a caller that needs a particular one, as range needs 206,
  // checks it itself.
  if ((*resp)->status() >= 400) return err(apiErrorFrom(**resp));
  return resp;
}

Result<qv::json> decodeJsonBody(HttpResponse& resp, size_t limit, size_t maxValues,
                                size_t maxString) {
  return decodeDocument([&resp](char* buf, size_t n) { return resp.read(buf, n); },
                        DocumentCaps{limit, maxValues, maxString});
}

Status discardAnswer(HttpResponse& resp) {
  char buf[65536];
  // Reaching the cap ends the loop as success too; the last read is shortened so that no more than
  // 1 MiB is taken.
  for (size_t got = 0; got < kMaxUnreadAnswer;) {
    auto r = resp.read(buf, std::min(sizeof buf, kMaxUnreadAnswer - got));
    if (!r) return std::unexpected(r.error());
    if (*r == 0) break;
    got += *r;
  }
  return {};
}

Status Client::json(std::stop_token st, std::string_view method, std::string_view path,
                    std::optional<std::string> body, qv::json* answer, size_t limit,
                    Delivery delivery) {
  std::map<std::string, std::string> headers;
  ReqBody rb;
  if (body) {
    headers[api::header::kContentType] = api::media::kJson;
    rb.data = std::move(body);
  }
  auto resp = req(st, method, path, std::move(rb), headers, delivery);
  if (!resp) return std::unexpected(resp.error());
  if (answer == nullptr) return discardAnswer(**resp);
  // A limit of 0 means maxAnswer_; otherwise the smaller wins, so a caller can tighten the
  // client's cap but not raise it.
  auto j = decodeJsonBody(**resp, limit == 0 ? maxAnswer_ : std::min(limit, maxAnswer_));
  if (!j) return std::unexpected(j.error());
  *answer = std::move(*j);
  return {};
}

Result<std::shared_ptr<Client>> newClient() {
  Result<Config> loaded = loadConfig();
  if (!loaded) return std::unexpected(loaded.error());
  Config c = std::move(*loaded);
  if (c.Token.empty()) return err("no token: run `quorvel login <token>` or set QUORVEL_TOKEN");
  return std::make_shared<Client>(std::move(c));
}

}  // namespace qv
