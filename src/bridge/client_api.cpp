// The bridge API's calls, one per route, over Client::req and Client::json.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "bridge/api/headers.h"
#include "bridge/api/init_answer.h"
#include "bridge/api/json_input.h"
#include "bridge/client.h"
#include "core/textutil.h"

namespace qv {

// The method comes from the table by target.route while the path is sent as already filled, so the
// two agree only when the Target was built for that same route.
Result<std::unique_ptr<HttpResponse>> Client::call(
    std::stop_token st, const api::Target& target, ReqBody body,
    const std::map<std::string, std::string>& headers, Delivery delivery) {
  return req(st, api::routeMethod(target.route), target.path, std::move(body), headers, delivery);
}

Result<std::unique_ptr<HttpResponse>> Client::call(
    std::stop_token st, api::BareRoute route, ReqBody body,
    const std::map<std::string, std::string>& headers, Delivery delivery) {
  // No values are needed, since BareRoute has refused routes with placeholders at compile time; a
  // fixed query such as "?box=out" is copied unchanged.
  return call(st, api::fillTarget(route.route, {}), std::move(body), headers, delivery);
}

Result<ShareResp> Client::share(std::stop_token st) {
  auto resp = call(st, api::Route::Share);
  if (!resp) return std::unexpected(resp.error());
  auto j = decodeJsonBody(**resp, std::min(kMaxShareAnswer, maxAnswer_), kMaxShareValues);
  if (!j) return std::unexpected(j.error());
  return decodeShareResp(*j);
}

Status Client::plan(std::stop_token st, const std::vector<PlanFileRef>& files,
                    PlanAnswerSink& sink) {
  auto resp = call(st, api::Route::Plan, ReqBody{planReqText(files), {}, {}},
                   {{api::header::kContentType, api::media::kJson}}, Delivery::once);
  if (!resp) return std::unexpected(resp.error());
  HttpResponse& body = **resp;
  // The decoder pulls from the open response, which resp keeps alive until it returns. Paths can
  // have reached sink before a later read or decode fails, so an error does not mean an untouched
  // sink.
  return decodePlanAnswer([&body](char* buf, size_t n) { return body.read(buf, n); }, maxAnswer_,
                          sink);
}

Result<BatchResp> Client::uploadBatch(std::stop_token st, ByteSource body, Rewind rewind,
                                      int64_t bytes, int64_t files, size_t answerLimit) {
  ReqBody rb;
  // No Content-Length is set, so the stream goes out chunked; bytes and files describe the content
  // inside the archive, not the size of the compressed body.
  rb.stream = std::move(body);
  rb.rewind = std::move(rewind);
  auto resp = call(st, api::Route::UploadBatch, std::move(rb),
                   {{api::header::kContentType, api::media::kZstd},
                    {api::header::kContentEncoding, api::kZstdEncoding},
                    {api::header::kBatchBytes, std::to_string(bytes)},
                    {api::header::kBatchFiles, std::to_string(files)}},
                   Delivery::once);
  if (!resp) return std::unexpected(resp.error());
  // Each stored file is an object of a path, a size and a digest.
  const size_t maxValues = 64 + 16 * static_cast<size_t>(std::max<int64_t>(files, 0));
  // Ten files allow 64 + 16 * 10 = 224 values. A negative count was taken as 0 before the cast,
  // which keeps the unsigned arithmetic from wrapping.
  auto j = decodeJsonBody(**resp, std::min(answerLimit, maxAnswer_), maxValues, kMaxJsonString);
  if (!j) return std::unexpected(j.error());
  return decodeBatchResp(*j);
}

Result<InitResp> Client::uploadInit(std::stop_token st, const InitReq& req) {
  auto resp = call(st, api::Route::UploadInit, ReqBody{dumpJson(encodeInitReq(req)), {}, {}},
                   {{api::header::kContentType, api::media::kJson}}, Delivery::once);
  if (!resp) return std::unexpected(resp.error());
  HttpResponse& body = **resp;
  InitCaps caps = initCapsFor(req.Size);
  caps.maxText = std::min(caps.maxText, maxAnswer_);
  return decodeInitAnswer([&body](char* buf, size_t n) { return body.read(buf, n); }, caps);
}

// Delivery stays at any, so the transport may send the part again, which needs rewind to restart
// the body. The length travels as a Content-Length entry that req moves into streamLength.
// uploadId goes into the path unescaped and must be a single segment: "ab12" and 3 give
// "/api/upload/ab12/part/3".
Status Client::putPart(std::stop_token st, std::string_view uploadId, int64_t n, ByteSource body,
                       Rewind rewind, int64_t length, std::string_view sha256) {
  ReqBody rb;
  rb.stream = std::move(body);
  rb.rewind = std::move(rewind);
  auto resp =
      call(st, api::target<api::Route::UploadPart>(uploadId, std::to_string(n)), std::move(rb),
           {{api::header::kContentType, api::media::kOctetStream},
            {api::header::kContentLength, std::to_string(length)},
            {api::header::kPartSha256, std::string(sha256)}});
  if (!resp) return std::unexpected(resp.error());
  // The bridge checked the part against its digest; the answer adds nothing.
  return discardAnswer(**resp);
}

Status Client::completeUpload(std::stop_token st, std::string_view uploadId) {
  const api::Target t = api::target<api::Route::UploadComplete>(uploadId);
  // The body is an empty JSON object rather than an absent one, so json also sends the content
  // type; the null answer makes it drain the reply.
  return json(st, api::routeMethod(t.route), t.path, "{}", nullptr, 0, Delivery::once);
}

Status Client::reportDone(std::stop_token st, api::Route route, const DoneReq& req) {
  // The route is known only at run time while target<R> needs it at compile time, hence a branch
  // per route; any other route fails before a request is sent.
  api::Target t;
  if (route == api::Route::UploadDone)
    t = api::target<api::Route::UploadDone>();
  else if (route == api::Route::DownloadDone)
    t = api::target<api::Route::DownloadDone>();
  else
    return errf("{} is not a done report", api::routeName(route));
  return json(st, api::routeMethod(t.route), t.path, dumpJson(encodeDoneReq(req)), nullptr, 0,
              Delivery::onceFresh);
}

Result<Listing> Client::listing(std::stop_token st, const api::Target& target,
                                std::string_view key) {
  auto resp = call(st, target);
  if (!resp) return std::unexpected(resp.error());
  HttpResponse& body = **resp;
  ByteSource text = [&body](char* buf, size_t n) { return body.read(buf, n); };
  ListingCaps caps;
  caps.maxText = maxAnswer_;
  return decodeListing(text, key, caps);
}

Result<Listing> Client::manifest(std::stop_token st, std::string_view box, std::string_view path) {
  // Values fill the placeholders by position, box and then path. Swapped, they would still
  // compile, as both are string views.
  return listing(st, api::target<api::Route::Manifest>(box, path), "files");
}

Result<Listing> Client::list(std::stop_token st, std::string_view path, bool sent) {
  return listing(st, sent ? api::target<api::Route::Sent>(path) : api::target<api::Route::Ls>(path),
                 "entries");
}

Result<std::unique_ptr<HttpResponse>> Client::downloadBatch(std::stop_token st,
                                                            const DownloadBatchReq& r) {
  ReqBody rb;
  rb.data = dumpJson(encodeDownloadBatchReq(r));
  return call(st, api::Route::DownloadBatch, std::move(rb),
              {{api::header::kContentType, api::media::kJson}});
}

namespace {

// "bytes FIRST-LAST/TOTAL" (the unit in any case), digits only; a total of
// "*" (unknown) reads as -1. Nothing else is a range.
std::optional<std::array<int64_t, 3>> parseContentRange(std::string_view v) {
  v = trimSpace(v);
  constexpr std::string_view unit = "bytes ";
  if (v.size() < unit.size()) return std::nullopt;
  for (size_t i = 0; i < unit.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(v[i])) != unit[i]) return std::nullopt;
  v.remove_prefix(unit.size());
  v = trimSpace(v);
  std::array<int64_t, 3> out{};
  auto number = [&v](int64_t& n) {
    // from_chars stops at the first character that is not part of the number, which leaves the
    // separator in v for the caller. It reports overflow as an error but accepts a minus sign,
    // hence the test on n.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p == v.data() || n < 0) return false;
    v.remove_prefix(static_cast<size_t>(p - v.data()));
    return true;
  };
  if (!number(out[0]) || !v.starts_with('-')) return std::nullopt;
  v.remove_prefix(1);
  if (!number(out[1]) || !v.starts_with('/')) return std::nullopt;
  v.remove_prefix(1);
  if (v == "*") {
    out[2] = -1;
    return out;
  }
  if (!number(out[2]) || !v.empty()) return std::nullopt;
  return out;
}

}  // namespace

Result<std::unique_ptr<HttpResponse>> Client::range(std::stop_token st, std::string_view path,
                                                    int64_t offset, int64_t length, int64_t total) {
  // Both ends of a Range are inclusive: offset 100 and length 50 ask for bytes=100-149. length
  // must be at least 1, or last falls before offset.
  const int64_t last = offset + length - 1;
  auto resp = call(st, api::target<api::Route::Download>(path), {},
                   {{api::header::kRange, fmt::format("bytes={}-{}", offset, last)}});
  if (!resp) return resp;
  // A server may ignore Range and answer 200 with the whole file from byte 0; req lets that status
  // through.
  if ((*resp)->status() != 206)
    return errf("expected a partial response, got {}", (*resp)->status());
  // The body is written at the offset asked for: bytes of another range, or
  // of a file of another length, would land there as if they were these.
  const auto cr = parseContentRange((*resp)->header(api::header::kContentRange));
  // An unknown total was read as -1 and so matches no real size.
  if (!cr || (*cr)[0] != offset || (*cr)[1] != last || (*cr)[2] != total)
    return errf("the partial response does not hold bytes {}-{} of {}", offset, last, total);
  return resp;
}

}  // namespace qv
