#pragma once
// Records of the bridge API, both ways: what the client sends, what the
// bridge answers. The local bridge encodes and decodes with the same
// functions, so the two sides agree on one format.
//
// Decoding is lenient: absent keys and keys of another type leave the
// record's initial value (zero, unless a field says otherwise); unknown keys
// are ignored. Where a decoder returns a Result, the error is the one its
// reader reports (the texts are what users and the bridge's 400 answers
// show). Encoding writes the keys in field order (ojson), as dumpJson then
// prints them. Each record's keys are listed once, in a field table that
// its decoder and encoder both read (fields.h; records.cpp,
// records_transfer.cpp); what a table cannot say (a list that skips bad
// elements, a refused request) is written around it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/jsonutil.h"

namespace qv {

// ---- GET /api/share

struct Limits {
  int64_t PartSize = 0;
  int64_t LargeFile = 0;
  int64_t BatchBytes = 0;
  int64_t BatchFiles = 0;
  int64_t Streams = 0;

  bool operator==(const Limits&) const = default;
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

  bool operator==(const Share&) const = default;
};

struct Credential {
  std::string ID;
  std::string Label;

  bool operator==(const Credential&) const = default;
};

struct ShareResp {
  qv::Share Share;
  qv::Credential Credential;

  bool operator==(const ShareResp&) const = default;
};

// ---- listings: GET /api/manifest, /api/ls, /api/sent

struct Entry {
  std::string Name;
  std::string Path;
  bool Dir = false;
  int64_t Size = 0;
  std::string Mtime;
  std::optional<std::string> Sha256;  // empty: the bridge gave none (absent or null)

  bool operator==(const Entry&) const = default;
};

// {"files": [Entry, ...]}
struct ManifestResp {
  std::vector<Entry> Files;

  bool operator==(const ManifestResp&) const = default;
};

// {"entries": [Entry, ...]}: ls and sent.
struct ListResp {
  std::vector<Entry> Entries;

  bool operator==(const ListResp&) const = default;
};

// ---- POST /api/plan

struct PlanFile {
  std::string Path;
  std::optional<std::string> Sha256;  // sent only when known
  int64_t Size = -1;                  // -1: not given (the bridge refuses it)

  bool operator==(const PlanFile&) const = default;
};

struct PlanReq {
  std::vector<PlanFile> Files;

  bool operator==(const PlanReq&) const = default;
};

struct MissingFile {
  std::string Path;
  int64_t Size = 0;

  bool operator==(const MissingFile&) const = default;
};

struct ResumableUpload {
  std::string Path;
  std::string UploadID;
  std::vector<int64_t> PartsDone;

  bool operator==(const ResumableUpload&) const = default;
};

struct PlanResp {
  std::vector<std::string> Have;
  std::vector<MissingFile> Missing;
  std::vector<ResumableUpload> Resumable;
  qv::Limits Limits;

  bool operator==(const PlanResp&) const = default;
};

// ---- POST /api/upload/init

struct InitReq {
  std::string Path;
  std::string Sha256;  // of the whole file
  int64_t Size = -1;   // -1: not given (the bridge refuses it)

  bool operator==(const InitReq&) const = default;
};

// {"already": true} alone, or the upload's layout.
struct InitResp {
  bool Already = false;
  std::string UploadID;
  int64_t PartSize = 0;
  int64_t Total = 0;  // "parts_total"
  std::vector<int64_t> PartsDone;

  bool operator==(const InitResp&) const = default;
};

// ---- answers naming stored files: the batch upload's, the completion's

struct StoredFile {
  std::string Path;
  int64_t Size = 0;
  std::string Sha256;  // empty: the bridge gave none

  bool operator==(const StoredFile&) const = default;
};

struct BatchResp {
  std::vector<StoredFile> Files;

  bool operator==(const BatchResp&) const = default;
};

using CompleteResp = StoredFile;

// PUT /api/upload/{id}/part/{n}
struct PartResp {
  int64_t Part = 0;
  int64_t Size = 0;
  std::string Sha256;

  bool operator==(const PartResp&) const = default;
};

// ---- POST /api/upload/done, /api/download/done

struct DoneReq {
  int64_t Bytes = 0;
  int64_t Files = 0;

  bool operator==(const DoneReq&) const = default;
};

struct DoneResp {
  bool Ok = false;

  bool operator==(const DoneResp&) const = default;
};

// ---- POST /api/download/batch

struct DownloadBatchReq {
  std::vector<std::string> Paths;
  bool Zstd = true;  // absent: true

  bool operator==(const DownloadBatchReq&) const = default;
};

// ---- GET /api/cli

struct CliResp {
  std::string Version;
  std::string Base;  // the build of a system is <Base>quorvel-<os>-<arch>

  bool operator==(const CliResp&) const = default;
};

// ---- every refusal: {"error": text} and "passcode": true when the
// passcode is missing or wrong.

struct ErrorResp {
  std::string Message;  // "error"
  bool Passcode = false;

  bool operator==(const ErrorResp&) const = default;
};

// ---- decoders

Limits decodeLimits(const json& j);
Share decodeShare(const json& j);
// The keys present in j read over a record that has values already (a
// configuration with defaults); absent keys and keys of another type leave
// its fields as they are. decodeLimits and decodeShare read over zero.
void mergeLimits(const json& j, Limits& l);
void mergeShare(const json& j, Share& s);
Credential decodeCredential(const json& j);
// The client reads the share answer as a document of at most 4 MiB and
// 4096 values (Client::share).
ShareResp decodeShareResp(const json& j);

// Listings are decoded as a stream: decodeListing (bridge/api/listing.h).

PlanFile decodePlanFile(const json& j);
// A request that is not an object, whose "files" is not an array, or that
// holds a file that is not an object, is refused.
Result<PlanReq> decodePlanReq(const json& j);
// An answer that is not an object is an error. "have" keeps its strings;
// "missing" its objects whose "path" is a string; "resumable" its objects;
// everything else in them is skipped.
Result<PlanResp> decodePlanResp(const json& j);

InitReq decodeInitReq(const json& j);
// An answer that is not an object, or lists a part that is no integer, is
// an error. The same reading as the client's streamed one, which caps the
// answer by the file's size (decodeInitAnswer, initCapsFor).
Result<InitResp> decodeInit(const json& j);

StoredFile decodeStoredFile(const json& j);
// Not an object, no "files" array: no files. Elements that are not objects
// or whose "path" is not a string are skipped. The client reads the answer
// as a document of at most 1 MiB + 8 KiB and 64 + 16 values per file sent
// (Client::uploadBatch).
BatchResp decodeBatchResp(const json& j);
// Path to digest of a batch answer; a later entry for a path wins.
std::unordered_map<std::string, std::string> digestsByPath(const BatchResp& r);
PartResp decodePartResp(const json& j);

DoneReq decodeDoneReq(const json& j);
DoneResp decodeDoneResp(const json& j);

// A request that is not an object, whose "paths" is not an array, or that
// holds a path that is not a string, is refused.
Result<DownloadBatchReq> decodeDownloadBatchReq(const json& j);

// The update command reads the answer as a document of at most 1 MiB.
CliResp decodeCliResp(const json& j);
// "passcode" counts only with a non-empty "error" text, as the client
// reads refusals.
ErrorResp decodeErrorResp(const json& j);

// ---- encoders, in field order

ojson encodeLimits(const Limits& l);
ojson encodeShare(const Share& s);
ojson encodeCredential(const Credential& c);
ojson encodeShareResp(const ShareResp& r);

ojson encodeEntry(const Entry& e);
ojson encodeManifestResp(const ManifestResp& r);
ojson encodeListResp(const ListResp& r);

// The text of a listing answer, {"<key>": [Entry, ...]}, written entry by
// entry: byte for byte what dumpJson gives for encodeManifestResp (key
// "files") or encodeListResp ("entries"), without a document of a million
// entries built first.
class ListingWriter {
 public:
  explicit ListingWriter(std::string_view key);
  void add(const Entry& e);
  std::string finish() &&;

 private:
  std::string out_;
  bool first_ = true;
};

// "sha256" only when known.
ojson encodePlanFile(const PlanFile& f);
ojson encodePlanReq(const PlanReq& r);
// A file of a plan request as planReqText reads it: views into the
// caller's own records, so that a plan of many files copies none of them.
struct PlanFileRef {
  std::string_view Path;
  std::optional<std::string_view> Sha256;  // sent only when known
  int64_t Size = -1;
};
// The text of dumpJson(encodePlanReq(r)), written straight from the
// records: a plan of many files costs no document of as many objects.
std::string planReqText(const std::vector<PlanFileRef>& files);
std::string planReqText(const PlanReq& r);
ojson encodePlanResp(const PlanResp& r);

ojson encodeInitReq(const InitReq& r);
// {"already": true} alone when Already; every key otherwise.
ojson encodeInitResp(const InitResp& r);

ojson encodeStoredFile(const StoredFile& f);
ojson encodeBatchResp(const BatchResp& r);
ojson encodePartResp(const PartResp& r);

ojson encodeDoneReq(const DoneReq& r);
ojson encodeDoneResp(const DoneResp& r);

ojson encodeDownloadBatchReq(const DownloadBatchReq& r);

ojson encodeCliResp(const CliResp& r);
// "passcode" only when true.
ojson encodeErrorResp(const ErrorResp& r);

}  // namespace qv
