/*
 * Converts bridge records between parsed JSON and plain structs, in both directions. Each decoder
 * starts from a default-constructed record and overwrites only what it finds, so a poor answer
 * gives zero values and not an error. The decoders nest: a share response decodes its share, which
 * decodes its limits, and an array is decoded entry by entry. The encoders write every key each
 * time, with null for an unset optional.
 */
#include "bridge/records.h"

namespace qv {

Limits decodeLimits(const json& j) {
  Limits l;
  readInt(j, "part_size", l.PartSize);
  readInt(j, "large_file", l.LargeFile);
  readInt(j, "batch_bytes", l.BatchBytes);
  readInt(j, "batch_files", l.BatchFiles);
  readInt(j, "streams", l.Streams);
  return l;
}

Share decodeShare(const json& j) {
  Share s;
  readStr(j, "id", s.ID);
  readStr(j, "name", s.Name);
  readStr(j, "partner", s.Partner);
  readStr(j, "direction", s.Direction);
  readStr(j, "message", s.Message);
  readStr(j, "status", s.Status);
  // Null, absent and non-string values all leave ExpiresAt unset, which means no closing date. An
  // empty string still counts as a value and is kept.
  if (j.is_object()) {
    auto it = j.find("expires_at");
    if (it != j.end() && it->is_string()) s.ExpiresAt = it->get<std::string>();
  }
  readInt(j, "quota_bytes", s.QuotaBytes);
  readInt(j, "max_files", s.MaxFiles);
  readInt(j, "max_download_bytes", s.MaxDownloadBytes);
  readInt(j, "used_bytes", s.UsedBytes);
  readInt(j, "files", s.Files);
  readInt(j, "downloaded_bytes", s.DownloadedBytes);
  readBool(j, "can_upload", s.CanUpload);
  readBool(j, "can_download", s.CanDownload);
  // The key is checked first because operator[] on a const JSON object must not be given a missing
  // key.
  if (j.is_object() && j.contains("limits")) s.Limits = decodeLimits(j["limits"]);
  return s;
}

ShareResp decodeShareResp(const json& j) {
  ShareResp r;
  // An answer that is not an object gives an empty response, whose share permits neither upload
  // nor download.
  if (!j.is_object()) return r;
  if (j.contains("share")) r.Share = decodeShare(j["share"]);
  if (j.contains("credential")) {
    readStr(j["credential"], "id", r.Credential.ID);
    readStr(j["credential"], "label", r.Credential.Label);
  }
  return r;
}

Entry decodeEntry(const json& j) {
  Entry e;
  readStr(j, "name", e.Name);
  readStr(j, "path", e.Path);
  readBool(j, "dir", e.Dir);
  readInt(j, "size", e.Size);
  readStr(j, "mtime", e.Mtime);
  if (j.is_object()) {
    auto it = j.find("sha256");
    if (it != j.end() && it->is_string()) e.Sha256 = it->get<std::string>();
  }
  return e;
}

std::vector<Entry> decodeEntries(const json& j, const char* key) {
  std::vector<Entry> out;
  if (!j.is_object()) return out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  out.reserve(it->size());
  // Nothing is filtered or deduplicated: an array of 3 elements gives 3 entries in the same order.
  for (const auto& e : *it) out.push_back(decodeEntry(e));
  return out;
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
  // The key is written even without a date; decodeShare reads the null back as unset, so the
  // difference between unset and empty survives a round trip.
  j["expires_at"] = s.ExpiresAt ? ojson(*s.ExpiresAt) : ojson(nullptr);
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

ojson encodeEntry(const Entry& e) {
  ojson j = ojson::object();
  j["name"] = e.Name;
  j["path"] = e.Path;
  j["dir"] = e.Dir;
  j["size"] = e.Size;
  j["mtime"] = e.Mtime;
  // Null stands for a missing digest, as decodeEntry reads it.
  j["sha256"] = e.Sha256 ? ojson(*e.Sha256) : ojson(nullptr);
  return j;
}

}  // namespace qv
