// The bridge API's calls, one per route, over Client::req and Client::json.
#include <fmt/format.h>

#include "bridge/api/headers.h"
#include "bridge/client.h"

namespace qv {

Result<ShareResp> Client::share(std::stop_token st) {
  qv::json j;
  if (auto s = json(st, "GET", api::sharePath(), std::nullopt, &j, kMaxShareAnswer); !s)
    return std::unexpected(s.error());
  return decodeShareResp(j);
}

Status Client::plan(std::stop_token st, const std::vector<PlanFileRef>& files,
                    PlanAnswerSink& sink) {
  auto resp = req(st, "POST", api::planPath(), ReqBody{planReqText(files), {}, {}},
                  {{api::header::kContentType, api::media::kJson}}, Delivery::once);
  if (!resp) return std::unexpected(resp.error());
  HttpResponse& body = **resp;
  return decodePlanAnswer([&body](char* buf, size_t n) { return body.read(buf, n); }, maxAnswer_,
                          sink);
}

Result<BatchResp> Client::uploadBatch(std::stop_token st, ByteSource body, Rewind rewind,
                                      int64_t bytes, int64_t files, size_t answerLimit) {
  ReqBody rb;
  rb.stream = std::move(body);
  rb.rewind = std::move(rewind);
  auto resp = req(st, "POST", api::uploadBatchPath(), std::move(rb),
                  {{api::header::kContentType, api::media::kZstd},
                   {api::header::kContentEncoding, api::kZstdEncoding},
                   {api::header::kBatchBytes, std::to_string(bytes)},
                   {api::header::kBatchFiles, std::to_string(files)}},
                  Delivery::once);
  if (!resp) return std::unexpected(resp.error());
  auto j = decodeJsonBody(**resp, std::min(answerLimit, maxAnswer_));
  if (!j) return std::unexpected(j.error());
  return decodeBatchResp(*j);
}

Result<InitResp> Client::uploadInit(std::stop_token st, const InitReq& req) {
  qv::json j;
  if (auto s = json(st, "POST", api::uploadInitPath(), dumpJson(encodeInitReq(req)), &j, 0,
                    Delivery::once);
      !s)
    return std::unexpected(s.error());
  return decodeInit(j);
}

Status Client::putPart(std::stop_token st, std::string_view uploadId, int64_t n, ByteSource body,
                       Rewind rewind, int64_t length, std::string_view sha256) {
  ReqBody rb;
  rb.stream = std::move(body);
  rb.rewind = std::move(rewind);
  auto resp = req(st, "PUT", api::uploadPartPath(uploadId, n), std::move(rb),
                  {{api::header::kContentType, api::media::kOctetStream},
                   {api::header::kContentLength, std::to_string(length)},
                   {api::header::kPartSha256, std::string(sha256)}});
  if (!resp) return std::unexpected(resp.error());
  // The bridge checked the part against its digest; the answer adds nothing.
  return discardAnswer(**resp);
}

Status Client::completeUpload(std::stop_token st, std::string_view uploadId) {
  return json(st, "POST", api::uploadCompletePath(uploadId), "{}", nullptr, 0, Delivery::once);
}

Status Client::reportDone(std::stop_token st, api::Route route, const DoneReq& req) {
  std::string path;
  if (route == api::Route::UploadDone)
    path = api::uploadDonePath();
  else if (route == api::Route::DownloadDone)
    path = api::downloadDonePath();
  else
    return errf("{} is not a done report", api::routeName(route));
  return json(st, "POST", path, dumpJson(encodeDoneReq(req)), nullptr, 0, Delivery::onceFresh);
}

Result<Listing> Client::listing(std::stop_token st, const std::string& path, std::string_view key) {
  auto resp = req(st, "GET", path);
  if (!resp) return std::unexpected(resp.error());
  HttpResponse& body = **resp;
  ByteSource text = [&body](char* buf, size_t n) { return body.read(buf, n); };
  ListingCaps caps;
  caps.maxText = maxAnswer_;
  return decodeListing(text, key, caps);
}

Result<Listing> Client::manifest(std::stop_token st, std::string_view box, std::string_view path) {
  return listing(st, api::manifestPath(box, path), "files");
}

Result<Listing> Client::list(std::stop_token st, std::string_view path, bool sent) {
  return listing(st, sent ? api::sentPath(path) : api::lsPath(path), "entries");
}

Result<std::unique_ptr<HttpResponse>> Client::downloadBatch(std::stop_token st,
                                                            const DownloadBatchReq& r) {
  ReqBody rb;
  rb.data = dumpJson(encodeDownloadBatchReq(r));
  return req(st, "POST", api::downloadBatchPath(), std::move(rb),
             {{api::header::kContentType, api::media::kJson}});
}

Result<std::unique_ptr<HttpResponse>> Client::range(std::stop_token st, std::string_view path,
                                                    int64_t offset, int64_t length) {
  auto resp = req(st, "GET", api::downloadPath(path), {},
                  {{api::header::kRange, fmt::format("bytes={}-{}", offset, offset + length - 1)}});
  if (!resp) return resp;
  if ((*resp)->status() != 206)
    return errf("expected a partial response, got {}", (*resp)->status());
  return resp;
}

}  // namespace qv
