#pragma once
// Digest records: a file's SHA-256 remembered with the size and modification
// time it was taken at, and trusted only while both still match, so that a
// file changed behind the bridge's back is hashed again. A record is a cache:
// it is written without fsync, and one that cannot be written is no error.
//
// Where the file system keeps extended attributes for users, the record is
// one on the file itself (user.quorvel.sha256): set on the open temp file
// before its rename, it costs one call and moves with the file. It is 48
// bytes (attrRecord), small enough for the room ext4 keeps in the inode: the
// text form took a block of its own per file, 4 KiB to write on every
// upload and to read on every manifest, 4 GiB for a box of a million files.
// Elsewhere,
// and for files the bridge may not change, records are small files in the
// box's .meta folder, "xx/<SHA-256 of the path>", each written to a temp
// name and renamed into place.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace devbridge {

// What a digest is valid for: the file's size and modification time (ns).
struct Stamp {
  int64_t size = 0;
  int64_t mtimeNs = 0;
};

// "<sha> <size> <mtime ns>\n".
std::string recordText(std::string_view sha, Stamp s);
// The digest in a record text, when the text is whole and matches s.
std::optional<std::string> parseRecord(std::string_view text, Stamp s);

// The record as an attribute: the digest's 32 bytes, then size and time as
// 64-bit little-endian numbers. parseAttrRecord takes the text form too
// (records written before).
std::string attrRecord(std::string_view sha, Stamp s);
std::optional<std::string> parseAttrRecord(std::string_view value, Stamp s);

// Records as extended attributes, for one data folder.
class DigestAttrs {
 public:
  explicit DigestAttrs(bool on) : on_(on) {}

  // False once the file system turned out to have no such attributes.
  bool on() const { return on_.load(std::memory_order_relaxed); }
  // Sets the record on the open file; false when it could not be set.
  bool put(qv::File& f, std::string_view sha, Stamp s);
  // The record of the open file, when it has one that matches s.
  std::optional<std::string> get(qv::File& f, Stamp s);

 private:
  std::atomic<bool> on_;
};

// Records as files beneath metaDir (the box's folder in .meta); none when
// that folder could not be had.
void putRecordFile(qv::Folder* metaDir, std::string_view path, std::string_view sha, Stamp s);
std::optional<std::string> getRecordFile(qv::Folder* metaDir, std::string_view path, Stamp s);

}  // namespace devbridge
