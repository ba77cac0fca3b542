// The share, listing, done, cli and error records. The transfer records
// (plan, init, batch, part) are in records_transfer.cpp.
#include "bridge/api/records.h"

#include <array>

#include "bridge/api/fields.h"

namespace qv {

namespace {

using api::field;
using api::Field;
using api::nested;
using api::omittable;
using api::readFields;
using api::readRecord;
using api::writeFields;

// The order of the rows is the order of the keys in the encoded text, so moving a row changes what
// is sent. The tables that nest this one name it as a template argument, so it has to stay
// constexpr and stand above them.
constexpr auto kLimitsFields = std::to_array<Field<Limits>>({
    field<&Limits::PartSize>("part_size"),
    field<&Limits::LargeFile>("large_file"),
    field<&Limits::BatchBytes>("batch_bytes"),
    field<&Limits::BatchFiles>("batch_files"),
    field<&Limits::Streams>("streams"),
});

constexpr auto kShareFields = std::to_array<Field<Share>>({
    field<&Share::ID>("id"),
    field<&Share::Name>("name"),
    field<&Share::Partner>("partner"),
    field<&Share::Direction>("direction"),
    field<&Share::Message>("message"),
    field<&Share::Status>("status"),
    field<&Share::ExpiresAt>("expires_at"),
    field<&Share::QuotaBytes>("quota_bytes"),
    field<&Share::MaxFiles>("max_files"),
    field<&Share::MaxDownloadBytes>("max_download_bytes"),
    field<&Share::UsedBytes>("used_bytes"),
    field<&Share::Files>("files"),
    field<&Share::DownloadedBytes>("downloaded_bytes"),
    field<&Share::CanUpload>("can_upload"),
    field<&Share::CanDownload>("can_download"),
    nested<&Share::Limits, kLimitsFields>("limits"),
});

constexpr auto kCredentialFields = std::to_array<Field<Credential>>({
    field<&Credential::ID>("id"),
    field<&Credential::Label>("label"),
});

// One read over this table goes three levels down: "share" is read by kShareFields, and "limits"
// within it by kLimitsFields.
constexpr auto kShareRespFields = std::to_array<Field<ShareResp>>({
    nested<&ShareResp::Share, kShareFields>("share"),
    nested<&ShareResp::Credential, kCredentialFields>("credential"),
});

// ListingWriter::add spells out the same keys by hand. A row added, renamed or moved here needs
// the same change there, or the two ways of writing a listing drift apart.
constexpr auto kEntryFields = std::to_array<Field<Entry>>({
    field<&Entry::Name>("name"),
    field<&Entry::Path>("path"),
    field<&Entry::Dir>("dir"),
    field<&Entry::Size>("size"),
    field<&Entry::Mtime>("mtime"),
    field<&Entry::Sha256>("sha256"),
});

constexpr auto kDoneReqFields = std::to_array<Field<DoneReq>>({
    field<&DoneReq::Bytes>("bytes"),
    field<&DoneReq::Files>("files"),
});

constexpr auto kDoneRespFields = std::to_array<Field<DoneResp>>({
    field<&DoneResp::Ok>("ok"),
});

constexpr auto kCliRespFields = std::to_array<Field<CliResp>>({
    field<&CliResp::Version>("version"),
    field<&CliResp::Base>("base"),
});

constexpr auto kErrorRespFields = std::to_array<Field<ErrorResp>>({
    field<&ErrorResp::Message>("error"),
    omittable<&ErrorResp::Passcode>("passcode"),
});

}  // namespace

void mergeLimits(const json& j, Limits& l) {
  // Reads into the caller's record, so earlier values show through: with Streams at 4 and j as
  // {"part_size": 8}, PartSize becomes 8 and Streams stays 4.
  readFields(j, l, kLimitsFields);
}

Limits decodeLimits(const json& j) {
  return readRecord(j, kLimitsFields);
}

void mergeShare(const json& j, Share& s) {
  readFields(j, s, kShareFields);
}

Share decodeShare(const json& j) {
  return readRecord(j, kShareFields);
}

Credential decodeCredential(const json& j) {
  return readRecord(j, kCredentialFields);
}

ShareResp decodeShareResp(const json& j) {
  return readRecord(j, kShareRespFields);
}

DoneReq decodeDoneReq(const json& j) {
  return readRecord(j, kDoneReqFields);
}

DoneResp decodeDoneResp(const json& j) {
  return readRecord(j, kDoneRespFields);
}

CliResp decodeCliResp(const json& j) {
  return readRecord(j, kCliRespFields);
}

ErrorResp decodeErrorResp(const json& j) {
  // {"passcode": true} alone therefore ends with Passcode false, and so does an "error" that is
  // not a string, since it leaves Message empty.
  ErrorResp r = readRecord(j, kErrorRespFields);
  // The flag belongs to a refusal: without its text it is not one.
  if (r.Message.empty()) r.Passcode = false;
  return r;
}

ojson encodeLimits(const Limits& l) {
  return writeFields(l, kLimitsFields);
}

ojson encodeShare(const Share& s) {
  return writeFields(s, kShareFields);
}

ojson encodeCredential(const Credential& c) {
  return writeFields(c, kCredentialFields);
}

ojson encodeShareResp(const ShareResp& r) {
  return writeFields(r, kShareRespFields);
}

ojson encodeEntry(const Entry& e) {
  return writeFields(e, kEntryFields);
}

namespace {

// Builds the whole listing as a document, one object per entry, so memory grows with the list.
// ListingWriter gives the same text without the tree.
ojson entriesUnder(const char* key, const std::vector<Entry>& entries) {
  ojson list = ojson::array();
  for (const Entry& e : entries) list.push_back(encodeEntry(e));
  ojson j = ojson::object();
  // Moved, not copied: a copy would hold every entry twice for a moment.
  j[key] = std::move(list);
  return j;
}

}  // namespace

// The round brackets matter: they ask for one '{', while curly ones would make a string of the two
// characters 1 and '{'. For the key "files" the text now reads {"files":[ and waits for entries.
ListingWriter::ListingWriter(std::string_view key) : out_(1, '{') {
  appendJsonString(out_, key);
  out_ += ":[";
}

// Appends one complete object, so the text between two calls lacks only the closing "]}". A file a
// of 3 bytes at d/a, with no time or digest, becomes
// {"name":"a","path":"d/a","dir":false,"size":3,"mtime":"","sha256":null}.
void ListingWriter::add(const Entry& e) {
  if (!first_) out_.push_back(',');
  first_ = false;
  // In kEntryFields' order, as encodeEntry writes them.
  out_ += "{\"name\":";
  appendJsonString(out_, e.Name);
  out_ += ",\"path\":";
  appendJsonString(out_, e.Path);
  out_ += e.Dir ? ",\"dir\":true,\"size\":" : ",\"dir\":false,\"size\":";
  out_ += std::to_string(e.Size);
  out_ += ",\"mtime\":";
  appendJsonString(out_, e.Mtime);
  out_ += ",\"sha256\":";
  // Tests whether a digest is present, not whether it has text. An absent one is written as null,
  // not left out as in a plan request.
  if (e.Sha256)
    appendJsonString(out_, *e.Sha256);
  else
    out_ += "null";
  out_.push_back('}');
}

// Callable only on an rvalue, as in std::move(w).finish(), because it gives the buffer away; the
// writer is spent afterwards. With no entry added the result is still valid: {"files":[]}.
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
  return writeFields(r, kDoneReqFields);
}

ojson encodeDoneResp(const DoneResp& r) {
  return writeFields(r, kDoneRespFields);
}

ojson encodeCliResp(const CliResp& r) {
  return writeFields(r, kCliRespFields);
}

// A record with Passcode set and an empty Message does not come back equal, because
// decodeErrorResp clears the flag.
ojson encodeErrorResp(const ErrorResp& r) {
  return writeFields(r, kErrorRespFields);
}

}  // namespace qv
