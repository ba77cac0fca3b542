// The transfer records: plan, upload init, batch and part answers, the
// batch download's request.
#include "bridge/api/records.h"

#include <array>
#include <span>

#include "bridge/api/fields.h"
#include "bridge/api/init_answer.h"
#include "core/bytes.h"

namespace qv {

namespace {

// The array under key; null when absent or of another type.
const json* arrayAt(const json& j, const char* key) {
  // Lets callers pass any JSON value: a top-level string or array gives null just as a missing key
  // does, which is why decodeBatchResp needs no check of its own.
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  // An empty array is not null, so {"files": []} counts as a list with nothing in it, while
  // {"files": null} counts as no list.
  if (it == j.end() || !it->is_array()) return nullptr;
  // Points into j, so it is good only while j lives and stays unchanged.
  return &*it;
}

using api::field;
using api::Field;
using api::omittable;
using api::readRecord;
using api::writeFields;

// planReqText writes these keys by hand in this order, with "sha256" between the other two; keep
// both in step.
constexpr auto kPlanFileFields = std::to_array<Field<PlanFile>>({
    field<&PlanFile::Path>("path"),
    omittable<&PlanFile::Sha256>("sha256"),
    field<&PlanFile::Size>("size"),
});

constexpr auto kMissingFileFields = std::to_array<Field<MissingFile>>({
    field<&MissingFile::Path>("path"),
    field<&MissingFile::Size>("size"),
});

constexpr auto kResumableFields = std::to_array<Field<ResumableUpload>>({
    field<&ResumableUpload::Path>("path"),
    field<&ResumableUpload::UploadID>("upload_id"),
    field<&ResumableUpload::PartsDone>("parts_done"),
});

constexpr auto kInitReqFields = std::to_array<Field<InitReq>>({
    field<&InitReq::Path>("path"),
    field<&InitReq::Sha256>("sha256"),
    field<&InitReq::Size>("size"),
});

// The client reads this answer streamed (decodeInitAnswer); the list
// serves the local bridge's writing of it.
constexpr auto kInitRespFields = std::to_array<Field<InitResp>>({
    field<&InitResp::Already>("already"),
    field<&InitResp::UploadID>("upload_id"),
    field<&InitResp::PartSize>("part_size"),
    field<&InitResp::Total>("parts_total"),
    field<&InitResp::PartsDone>("parts_done"),
});

constexpr auto kStoredFileFields = std::to_array<Field<StoredFile>>({
    field<&StoredFile::Path>("path"),
    field<&StoredFile::Size>("size"),
    field<&StoredFile::Sha256>("sha256"),
});

constexpr auto kPartRespFields = std::to_array<Field<PartResp>>({
    field<&PartResp::Part>("part"),
    field<&PartResp::Size>("size"),
    field<&PartResp::Sha256>("sha256"),
});

constexpr auto kDownloadBatchReqFields = std::to_array<Field<DownloadBatchReq>>({
    field<&DownloadBatchReq::Paths>("paths"),
    field<&DownloadBatchReq::Zstd>("zstd"),
});

}  // namespace

// ---- plan

PlanFile decodePlanFile(const json& j) {
  // Without a usable "size" the record keeps -1, which sets a file of unknown size apart from an
  // empty one of size 0.
  return readRecord(j, kPlanFileFields);
}

Result<PlanReq> decodePlanReq(const json& j) {
  // Tested before arrayAt, which gives null for a non-object too and would blame "files" for a
  // body of the wrong kind.
  if (!j.is_object()) return err("the body is not a JSON object");
  const json* files = arrayAt(j, "files");
  if (files == nullptr) return err("\"files\" must be an array");
  PlanReq r;
  r.Files.reserve(files->size());
  for (const auto& f : *files) {
    // One bad element refuses the whole request and drops the files read so far; decodePlanResp,
    // reading an answer, skips such elements instead.
    if (!f.is_object()) return err("each file must be an object");
    r.Files.push_back(decodePlanFile(f));
  }
  return r;
}

Result<PlanResp> decodePlanResp(const json& j) {
  if (!j.is_object()) return err("the bridge's answer is not a JSON object");
  PlanResp r;
  if (const json* have = arrayAt(j, "have")) {
    for (const auto& p : *have)
      if (p.is_string()) r.Have.push_back(p.get<std::string>());
  }
  if (const json* missing = arrayAt(j, "missing")) {
    for (const auto& e : *missing) {
      if (!e.is_object()) continue;
      auto p = e.find("path");
      // Checked here because the lenient field reading would accept the object and leave Path
      // empty. From [{"path":"a","size":3},{"size":4},7] only a with size 3 is kept.
      if (p == e.end() || !p->is_string()) continue;
      r.Missing.push_back(readRecord(e, kMissingFileFields));
    }
  }
  if (const json* resumable = arrayAt(j, "resumable")) {
    for (const auto& e : *resumable) {
      if (!e.is_object()) continue;
      // No check of "path" here, unlike "missing": an object without one is kept, with an empty
      // Path.
      r.Resumable.push_back(readRecord(e, kResumableFields));
    }
  }
  // The test has to come first: on a const document, [] with an absent key is undefined behaviour
  // and inserts nothing.
  if (j.contains("limits")) r.Limits = decodeLimits(j["limits"]);
  return r;
}

ojson encodePlanFile(const PlanFile& f) {
  return writeFields(f, kPlanFileFields);
}

ojson encodePlanReq(const PlanReq& r) {
  ojson files = ojson::array();
  for (const PlanFile& f : r.Files) files.push_back(encodePlanFile(f));
  ojson j = ojson::object();
  j["files"] = std::move(files);
  return j;
}

std::string planReqText(const std::vector<PlanFileRef>& files) {
  std::string out;
  // Only a hint to save reallocations; the string still grows when escapes or long numbers exceed
  // it. A file without a digest needs 20 characters around its path, comma included, which leaves
  // 12 of the 32 for the digits of its size.
  size_t guess = 16;
  for (const PlanFileRef& f : files) guess += f.Path.size() + (f.Sha256 ? 96 : 32);
  out.reserve(guess);
  out += "{\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    const PlanFileRef& f = files[i];
    if (i > 0) out.push_back(',');
    out += "{\"path\":";
    appendJsonString(out, f.Path);
    // The key is left out altogether when no digest is known, matching the omittable row in
    // kPlanFileFields.
    if (f.Sha256) {
      out += ",\"sha256\":";
      appendJsonString(out, *f.Sha256);
    }
    out += ",\"size\":";
    out += std::to_string(f.Size);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

std::string planReqText(const PlanReq& r) {
  // These records are views into r's strings. They are used only until the call below returns, and
  // its result owns its own bytes.
  std::vector<PlanFileRef> files;
  files.reserve(r.Files.size());
  for (const PlanFile& f : r.Files)
    files.push_back(
        {f.Path, f.Sha256 ? std::optional<std::string_view>(*f.Sha256) : std::nullopt, f.Size});
  return planReqText(files);
}

ojson encodePlanResp(const PlanResp& r) {
  // Made as arrays from the start, so an empty list is written as [] and not as null.
  ojson have = ojson::array(), missing = ojson::array(), resumable = ojson::array();
  for (const std::string& p : r.Have) have.push_back(p);
  for (const MissingFile& m : r.Missing) missing.push_back(writeFields(m, kMissingFileFields));
  for (const ResumableUpload& u : r.Resumable)
    resumable.push_back(writeFields(u, kResumableFields));
  // The order of these assignments is the order of the keys in the text, since ojson keeps
  // insertion order.
  ojson j = ojson::object();
  j["have"] = std::move(have);
  j["missing"] = std::move(missing);
  j["resumable"] = std::move(resumable);
  j["limits"] = encodeLimits(r.Limits);
  return j;
}

// ---- upload init

InitReq decodeInitReq(const json& j) {
  return readRecord(j, kInitReqFields);
}

// Writes j back to text and parses it again, paying a second pass to share the streamed decoder's
// rules and errors. The temporary text lives until the return expression ends, which covers the
// whole decoding.
Result<InitResp> decodeInit(const json& j) {
  // One reading of the answer: the client's own, streamed.
  return decodeInitAnswer(textSource(dumpJson(j)), InitCaps{});
}

ojson encodeInitReq(const InitReq& r) {
  return writeFields(r, kInitReqFields);
}

// Relies on "already" being the first row of kInitRespFields: with another row put before it, the
// short answer would carry that key instead.
ojson encodeInitResp(const InitResp& r) {
  // {"already": true} alone: the first field.
  if (r.Already) return writeFields(r, std::span(kInitRespFields).first(1));
  return writeFields(r, kInitRespFields);
}

// ---- stored files, parts

StoredFile decodeStoredFile(const json& j) {
  return readRecord(j, kStoredFileFields);
}

BatchResp decodeBatchResp(const json& j) {
  BatchResp r;
  if (const json* files = arrayAt(j, "files")) {
    for (const auto& e : *files) {
      if (!e.is_object()) continue;
      auto p = e.find("path");
      // Without this, an element lacking a path would be stored under an empty Path, and
      // digestsByPath would turn it into an entry for "".
      if (p == e.end() || !p->is_string()) continue;
      r.Files.push_back(decodeStoredFile(e));
    }
  }
  return r;
}

std::unordered_map<std::string, std::string> digestsByPath(const BatchResp& r) {
  std::unordered_map<std::string, std::string> out;
  out.reserve(r.Files.size());
  // Assignment through [] lets a later entry replace an earlier one, where emplace would keep the
  // first. An empty value means the path was named without a digest, which differs from a path not
  // found.
  for (const StoredFile& f : r.Files) out[f.Path] = f.Sha256;
  return out;
}

PartResp decodePartResp(const json& j) {
  return readRecord(j, kPartRespFields);
}

ojson encodeStoredFile(const StoredFile& f) {
  return writeFields(f, kStoredFileFields);
}

ojson encodeBatchResp(const BatchResp& r) {
  ojson files = ojson::array();
  for (const StoredFile& f : r.Files) files.push_back(encodeStoredFile(f));
  ojson j = ojson::object();
  j["files"] = std::move(files);
  return j;
}

ojson encodePartResp(const PartResp& r) {
  return writeFields(r, kPartRespFields);
}

// ---- batch download

Result<DownloadBatchReq> decodeDownloadBatchReq(const json& j) {
  if (!j.is_object()) return err("the body is not a JSON object");
  const json* paths = arrayAt(j, "paths");
  if (paths == nullptr) return err("\"paths\" must be an array");
  // Every element is checked before the record is read, because readRecord returns a plain record
  // and has no way to refuse.
  for (const auto& p : *paths)
    if (!p.is_string()) return err("each path must be a string");
  return readRecord(j, kDownloadBatchReqFields);
}

// "zstd" is written even when false: a reader takes its absence as true.
ojson encodeDownloadBatchReq(const DownloadBatchReq& r) {
  return writeFields(r, kDownloadBatchReqFields);
}

}  // namespace qv
