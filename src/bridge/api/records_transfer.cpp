// The transfer records: plan, upload init, batch and part answers, the
// batch download's request.
#include "bridge/api/records.h"

#include "bridge/api/init_answer.h"
#include "core/bytes.h"

namespace qv {

namespace {

// The array under key; null when absent or of another type.
const json* arrayAt(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return nullptr;
  return &*it;
}

// The integers of an array under key; other elements are skipped.
std::vector<int64_t> intsAt(const json& j, const char* key) {
  std::vector<int64_t> out;
  if (const json* a = arrayAt(j, key)) {
    for (const auto& n : *a)
      if (n.is_number_integer()) out.push_back(n.get<int64_t>());
  }
  return out;
}

}  // namespace

// ---- plan

PlanFile decodePlanFile(const json& j) {
  PlanFile f;
  readStr(j, "path", f.Path);
  if (j.is_object()) {
    auto it = j.find("sha256");
    if (it != j.end() && it->is_string()) f.Sha256 = it->get<std::string>();
  }
  readInt(j, "size", f.Size);
  return f;
}

Result<PlanReq> decodePlanReq(const json& j) {
  if (!j.is_object()) return err("the body is not a JSON object");
  const json* files = arrayAt(j, "files");
  if (files == nullptr) return err("\"files\" must be an array");
  PlanReq r;
  r.Files.reserve(files->size());
  for (const auto& f : *files) {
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
      if (p == e.end() || !p->is_string()) continue;
      MissingFile m;
      m.Path = p->get<std::string>();
      readInt(e, "size", m.Size);
      r.Missing.push_back(std::move(m));
    }
  }
  if (const json* resumable = arrayAt(j, "resumable")) {
    for (const auto& e : *resumable) {
      if (!e.is_object()) continue;
      ResumableUpload u;
      readStr(e, "path", u.Path);
      readStr(e, "upload_id", u.UploadID);
      u.PartsDone = intsAt(e, "parts_done");
      r.Resumable.push_back(std::move(u));
    }
  }
  if (j.contains("limits")) r.Limits = decodeLimits(j["limits"]);
  return r;
}

ojson encodePlanFile(const PlanFile& f) {
  ojson j = ojson::object();
  j["path"] = f.Path;
  if (f.Sha256) j["sha256"] = *f.Sha256;
  j["size"] = f.Size;
  return j;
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
  size_t guess = 16;
  for (const PlanFileRef& f : files) guess += f.Path.size() + (f.Sha256 ? 96 : 32);
  out.reserve(guess);
  out += "{\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    const PlanFileRef& f = files[i];
    if (i > 0) out.push_back(',');
    out += "{\"path\":";
    appendJsonString(out, f.Path);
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
  std::vector<PlanFileRef> files;
  files.reserve(r.Files.size());
  for (const PlanFile& f : r.Files)
    files.push_back(
        {f.Path, f.Sha256 ? std::optional<std::string_view>(*f.Sha256) : std::nullopt, f.Size});
  return planReqText(files);
}

ojson encodePlanResp(const PlanResp& r) {
  ojson have = ojson::array(), missing = ojson::array(), resumable = ojson::array();
  for (const std::string& p : r.Have) have.push_back(p);
  for (const MissingFile& m : r.Missing) {
    ojson e = ojson::object();
    e["path"] = m.Path;
    e["size"] = m.Size;
    missing.push_back(std::move(e));
  }
  for (const ResumableUpload& u : r.Resumable) {
    ojson e = ojson::object();
    e["path"] = u.Path;
    e["upload_id"] = u.UploadID;
    e["parts_done"] = u.PartsDone;
    resumable.push_back(std::move(e));
  }
  ojson j = ojson::object();
  j["have"] = std::move(have);
  j["missing"] = std::move(missing);
  j["resumable"] = std::move(resumable);
  j["limits"] = encodeLimits(r.Limits);
  return j;
}

// ---- upload init

InitReq decodeInitReq(const json& j) {
  InitReq r;
  readStr(j, "path", r.Path);
  readStr(j, "sha256", r.Sha256);
  readInt(j, "size", r.Size);
  return r;
}

Result<InitResp> decodeInit(const json& j) {
  // One reading of the answer: the client's own, streamed.
  return decodeInitAnswer(textSource(dumpJson(j)), InitCaps{});
}

ojson encodeInitReq(const InitReq& r) {
  ojson j = ojson::object();
  j["path"] = r.Path;
  j["sha256"] = r.Sha256;
  j["size"] = r.Size;
  return j;
}

ojson encodeInitResp(const InitResp& r) {
  ojson j = ojson::object();
  j["already"] = r.Already;
  if (r.Already) return j;
  j["upload_id"] = r.UploadID;
  j["part_size"] = r.PartSize;
  j["parts_total"] = r.Total;
  j["parts_done"] = r.PartsDone;
  return j;
}

// ---- stored files, parts

StoredFile decodeStoredFile(const json& j) {
  StoredFile f;
  readStr(j, "path", f.Path);
  readInt(j, "size", f.Size);
  readStr(j, "sha256", f.Sha256);
  return f;
}

BatchResp decodeBatchResp(const json& j) {
  BatchResp r;
  if (const json* files = arrayAt(j, "files")) {
    for (const auto& e : *files) {
      if (!e.is_object()) continue;
      auto p = e.find("path");
      if (p == e.end() || !p->is_string()) continue;
      r.Files.push_back(decodeStoredFile(e));
    }
  }
  return r;
}

std::unordered_map<std::string, std::string> digestsByPath(const BatchResp& r) {
  std::unordered_map<std::string, std::string> out;
  out.reserve(r.Files.size());
  for (const StoredFile& f : r.Files) out[f.Path] = f.Sha256;
  return out;
}

PartResp decodePartResp(const json& j) {
  PartResp r;
  readInt(j, "part", r.Part);
  readInt(j, "size", r.Size);
  readStr(j, "sha256", r.Sha256);
  return r;
}

ojson encodeStoredFile(const StoredFile& f) {
  ojson j = ojson::object();
  j["path"] = f.Path;
  j["size"] = f.Size;
  j["sha256"] = f.Sha256;
  return j;
}

ojson encodeBatchResp(const BatchResp& r) {
  ojson files = ojson::array();
  for (const StoredFile& f : r.Files) files.push_back(encodeStoredFile(f));
  ojson j = ojson::object();
  j["files"] = std::move(files);
  return j;
}

ojson encodePartResp(const PartResp& r) {
  ojson j = ojson::object();
  j["part"] = r.Part;
  j["size"] = r.Size;
  j["sha256"] = r.Sha256;
  return j;
}

// ---- batch download

Result<DownloadBatchReq> decodeDownloadBatchReq(const json& j) {
  if (!j.is_object()) return err("the body is not a JSON object");
  const json* paths = arrayAt(j, "paths");
  if (paths == nullptr) return err("\"paths\" must be an array");
  DownloadBatchReq r;
  r.Paths.reserve(paths->size());
  for (const auto& p : *paths) {
    if (!p.is_string()) return err("each path must be a string");
    r.Paths.push_back(p.get<std::string>());
  }
  readBool(j, "zstd", r.Zstd);
  return r;
}

ojson encodeDownloadBatchReq(const DownloadBatchReq& r) {
  ojson j = ojson::object();
  j["paths"] = r.Paths;
  j["zstd"] = r.Zstd;
  return j;
}

}  // namespace qv
