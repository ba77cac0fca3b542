#pragma once
// Records of the bridge API. Decoding is lenient: absent keys and keys of
// another type leave the zero value; unknown keys are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/jsonutil.h"

namespace qv {

struct Limits {
  int64_t PartSize = 0;
  int64_t LargeFile = 0;
  int64_t BatchBytes = 0;
  int64_t BatchFiles = 0;
  int64_t Streams = 0;
};

struct Share {
  std::string ID;
  std::string Name;
  std::string Partner;
  std::string Direction;
  std::string Message;
  std::string Status;
  std::optional<std::string> ExpiresAt;  // empty: no closing date (null)
  int64_t QuotaBytes = 0;
  int64_t MaxFiles = 0;
  int64_t MaxDownloadBytes = 0;
  int64_t UsedBytes = 0;
  int64_t Files = 0;
  int64_t DownloadedBytes = 0;
  bool CanUpload = false;
  bool CanDownload = false;
  qv::Limits Limits;
};

struct Credential {
  std::string ID;
  std::string Label;
};

struct ShareResp {
  qv::Share Share;
  qv::Credential Credential;
};

struct Entry {
  std::string Name;
  std::string Path;
  bool Dir = false;
  int64_t Size = 0;
  std::string Mtime;
  std::optional<std::string> Sha256;  // empty: the bridge gave none (absent or null)
};

Limits decodeLimits(const json& j);
Share decodeShare(const json& j);
ShareResp decodeShareResp(const json& j);
Entry decodeEntry(const json& j);
// The array under key (e.g. "files", "entries"); absent or null: empty.
std::vector<Entry> decodeEntries(const json& j, const char* key);

// Record encoders, in field order: the local bridge answers with these.
ojson encodeLimits(const Limits& l);
ojson encodeShare(const Share& s);
ojson encodeEntry(const Entry& e);

}  // namespace qv
