#pragma once
// A tar reader over a source (libarchive; ustar, pax and GNU archives). The
// archive is read as it arrives: one header, then that entry's data, which
// is read or skipped before the next header.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.h"

namespace qv::archive {

enum class TarType { regular, dir, symlink, hardlink, other };

struct TarHeader {
  std::string name;  // as stored (UTF-8 where the archive says so)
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
  friend struct TarReaderCb;

  ByteSource source_;
  void* a_ = nullptr;  // struct archive*, kept opaque so that the name archive stays free
  bool opened_ = false;
  bool ended_ = false;
  std::unique_ptr<char[]> buf_;
  std::unique_ptr<Error> sourceError_;
};

}  // namespace qv::archive
