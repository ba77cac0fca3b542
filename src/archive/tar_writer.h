#pragma once
// A tar writer over a sink ("pax restricted": plain ustar headers, with a
// pax extended header only for a value that ustar cannot hold: a long or
// non-ASCII name, a size of 8 GiB or more, a time out of range; see
// tar_header.h). Entries are regular files, mode 0644, owner and group 0 with
// empty names, whole-second times. The archive ends with the two zero blocks
// and is not padded further. Small pieces are gathered into blocks of 10 KiB
// before they reach the sink.
#include <cstdint>
#include <memory>
#include <string>

#include "core/bytes.h"

namespace qv::archive {

struct TarEntry {
  std::string name;   // "/"-separated, UTF-8
  int64_t size = 0;   // bytes of data that follow
  int64_t mtime = 0;  // seconds since the epoch
  unsigned mode = 0644;
};

class TarWriter {
 public:
  explicit TarWriter(ByteSink sink);
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Starts an entry. The previous entry must have received all its bytes:
  // an entry left short is an error here (libarchive itself would pad it
  // with zeros).
  Status begin(const TarEntry& e);
  // Appends data to the current entry; more than its declared size is an error.
  Status write(const char* data, size_t n);
  // Ends the archive (end blocks). Checks the last entry like begin does.
  Status close();

  // Bytes handed to the sink so far.
  int64_t bytesOut() const { return bytesOut_; }

 private:
  Status checkComplete();
  // Pads the current entry to its block.
  Status endEntry();
  Status out(const char* data, size_t n);
  Status flush();

  ByteSink sink_;
  std::string buf_;  // bytes not yet handed to the sink
  bool open_ = false;
  bool closed_ = false;
  std::string current_;
  int64_t remaining_ = 0;
  int64_t padding_ = 0;  // zeros that end the current entry's last block
  int64_t bytesOut_ = 0;
  std::unique_ptr<Error> sinkError_;  // once the sink failed, every call returns this
};

}  // namespace qv::archive
