// The share, listing, done, cli and error records. The transfer records
// (plan, init, batch, part) are in records_transfer.cpp.
#include "bridge/api/records.h"

namespace qv {

namespace {

std::optional<std::string> optStr(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

ojson strOrNull(const std::optional<std::string>& s) {
  return s ? ojson(*s) : ojson(nullptr);
}

}  // namespace

void mergeLimits(const json& j, Limits& l) {
  readInt(j, "part_size", l.PartSize);
  readInt(j, "large_file", l.LargeFile);
  readInt(j, "batch_bytes", l.BatchBytes);
  readInt(j, "batch_files", l.BatchFiles);
  readInt(j, "streams", l.Streams);
}

Limits decodeLimits(const json& j) {
  Limits l;
  mergeLimits(j, l);
  return l;
}

void mergeShare(const json& j, Share& s) {
  readStr(j, "id", s.ID);
  readStr(j, "name", s.Name);
  readStr(j, "partner", s.Partner);
  readStr(j, "direction", s.Direction);
  readStr(j, "message", s.Message);
  readStr(j, "status", s.Status);
  if (auto e = optStr(j, "expires_at")) s.ExpiresAt = std::move(e);
  readInt(j, "quota_bytes", s.QuotaBytes);
  readInt(j, "max_files", s.MaxFiles);
  readInt(j, "max_download_bytes", s.MaxDownloadBytes);
  readInt(j, "used_bytes", s.UsedBytes);
  readInt(j, "files", s.Files);
  readInt(j, "downloaded_bytes", s.DownloadedBytes);
  readBool(j, "can_upload", s.CanUpload);
  readBool(j, "can_download", s.CanDownload);
  if (j.is_object() && j.contains("limits")) mergeLimits(j["limits"], s.Limits);
}

Share decodeShare(const json& j) {
  Share s;
  mergeShare(j, s);
  return s;
}

Credential decodeCredential(const json& j) {
  Credential c;
  readStr(j, "id", c.ID);
  readStr(j, "label", c.Label);
  return c;
}

ShareResp decodeShareResp(const json& j) {
  ShareResp r;
  if (!j.is_object()) return r;
  if (j.contains("share")) r.Share = decodeShare(j["share"]);
  if (j.contains("credential")) r.Credential = decodeCredential(j["credential"]);
  return r;
}

DoneReq decodeDoneReq(const json& j) {
  DoneReq r;
  readInt(j, "bytes", r.Bytes);
  readInt(j, "files", r.Files);
  return r;
}

DoneResp decodeDoneResp(const json& j) {
  DoneResp r;
  readBool(j, "ok", r.Ok);
  return r;
}

CliResp decodeCliResp(const json& j) {
  CliResp r;
  readStr(j, "version", r.Version);
  readStr(j, "base", r.Base);
  return r;
}

ErrorResp decodeErrorResp(const json& j) {
  ErrorResp r;
  readStr(j, "error", r.Message);
  if (!r.Message.empty()) readBool(j, "passcode", r.Passcode);
  return r;
}

ojson encodeLimits(const Limits& l) {
  ojson j = ojson::object();
  j["part_size"] = l.PartSize;
  j["large_file"] = l.LargeFile;
  j["batch_bytes"] = l.BatchBytes;
  j["batch_files"] = l.BatchFiles;
  j["streams"] = l.Streams;
  return j;
}

ojson encodeShare(const Share& s) {
  ojson j = ojson::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["partner"] = s.Partner;
  j["direction"] = s.Direction;
  j["message"] = s.Message;
  j["status"] = s.Status;
  j["expires_at"] = strOrNull(s.ExpiresAt);
  j["quota_bytes"] = s.QuotaBytes;
  j["max_files"] = s.MaxFiles;
  j["max_download_bytes"] = s.MaxDownloadBytes;
  j["used_bytes"] = s.UsedBytes;
  j["files"] = s.Files;
  j["downloaded_bytes"] = s.DownloadedBytes;
  j["can_upload"] = s.CanUpload;
  j["can_download"] = s.CanDownload;
  j["limits"] = encodeLimits(s.Limits);
  return j;
}

ojson encodeCredential(const Credential& c) {
  ojson j = ojson::object();
  j["id"] = c.ID;
  j["label"] = c.Label;
  return j;
}

ojson encodeShareResp(const ShareResp& r) {
  ojson j = ojson::object();
  j["share"] = encodeShare(r.Share);
  j["credential"] = encodeCredential(r.Credential);
  return j;
}

ojson encodeEntry(const Entry& e) {
  ojson j = ojson::object();
  j["name"] = e.Name;
  j["path"] = e.Path;
  j["dir"] = e.Dir;
  j["size"] = e.Size;
  j["mtime"] = e.Mtime;
  j["sha256"] = strOrNull(e.Sha256);
  return j;
}

namespace {

ojson entriesUnder(const char* key, const std::vector<Entry>& entries) {
  ojson list = ojson::array();
  for (const Entry& e : entries) list.push_back(encodeEntry(e));
  ojson j = ojson::object();
  j[key] = std::move(list);
  return j;
}

}  // namespace

ListingWriter::ListingWriter(std::string_view key) : out_(1, '{') {
  appendJsonString(out_, key);
  out_ += ":[";
}

void ListingWriter::add(const Entry& e) {
  if (!first_) out_.push_back(',');
  first_ = false;
  // In encodeEntry's order of fields.
  out_ += "{\"name\":";
  appendJsonString(out_, e.Name);
  out_ += ",\"path\":";
  appendJsonString(out_, e.Path);
  out_ += e.Dir ? ",\"dir\":true,\"size\":" : ",\"dir\":false,\"size\":";
  out_ += std::to_string(e.Size);
  out_ += ",\"mtime\":";
  appendJsonString(out_, e.Mtime);
  out_ += ",\"sha256\":";
  if (e.Sha256)
    appendJsonString(out_, *e.Sha256);
  else
    out_ += "null";
  out_.push_back('}');
}

std::string ListingWriter::finish() && {
  out_ += "]}";
  return std::move(out_);
}

ojson encodeManifestResp(const ManifestResp& r) {
  return entriesUnder("files", r.Files);
}

ojson encodeListResp(const ListResp& r) {
  return entriesUnder("entries", r.Entries);
}

ojson encodeDoneReq(const DoneReq& r) {
  ojson j = ojson::object();
  j["bytes"] = r.Bytes;
  j["files"] = r.Files;
  return j;
}

ojson encodeDoneResp(const DoneResp& r) {
  ojson j = ojson::object();
  j["ok"] = r.Ok;
  return j;
}

ojson encodeCliResp(const CliResp& r) {
  ojson j = ojson::object();
  j["version"] = r.Version;
  j["base"] = r.Base;
  return j;
}

ojson encodeErrorResp(const ErrorResp& r) {
  ojson j = ojson::object();
  j["error"] = r.Message;
  if (r.Passcode) j["passcode"] = true;
  return j;
}

}  // namespace qv
