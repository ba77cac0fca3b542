#pragma once
// A tar reader over a source (libarchive; ustar, pax and GNU archives). The
// archive is read as it arrives: one header, then that entry's data, which
// is read or skipped before the next header.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.h"

struct archive_entry;

namespace qv::archive {

enum class TarType { regular, dir, symlink, hardlink, other };

struct TarHeader {
  std::string name;  // the bytes the archive holds (UTF-8 where its writer used it)
  TarType type = TarType::other;
  int64_t size = 0;   // data bytes of the entry (0 for links and folders)
  int64_t mtime = 0;  // seconds since the epoch
};

class TarReader {
 public:
  explicit TarReader(ByteSource source);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next header; nullopt at the normal end of the archive. Data of the
  // current entry that was not read is skipped first. A damaged or
  // truncated archive, or an error of the source, is an error.
  Result<std::optional<TarHeader>> next();
  // Reads data of the current entry; 0 at the end of its data.
  Result<size_t> read(char* buf, size_t n);
  // Skips the rest of the current entry's data.
  Status skip();

 private:
  Error libError(const char* what);
  void keep(const char* data, size_t n);
  // The current entry's name as the bytes its headers hold, or (when they
  // are no longer at hand) as libarchive gives it.
  std::string entryName(::archive_entry* e);
  friend struct TarReaderCb;

  ByteSource source_;
  void* a_ = nullptr;  // struct archive*, kept opaque so that the name archive stays free
  bool opened_ = false;
  bool ended_ = false;
  std::unique_ptr<char[]> buf_;
  std::unique_ptr<Error> sourceError_;
  std::string recent_;       // the last bytes handed to libarchive
  int64_t recentStart_ = 0;  // their offset in the archive
};

}  // namespace qv::archive
