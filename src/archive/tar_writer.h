#pragma once
// A tar writer over a sink (libarchive, "pax restricted": plain ustar
// headers, with a pax extended header only for a value that ustar cannot
// hold: a long or non-ASCII name, a size of 8 GiB or more, a time out of
// range). Entries are regular files, mode 0644, owner and group 0 with empty
// names, whole-second times. The archive ends with the two zero blocks and is
// not padded further.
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
  ~TarWriter();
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
  Status libError(const char* what);
  friend struct TarWriterCb;

  ByteSink sink_;
  void* a_ = nullptr;  // struct archive*, kept opaque so that the name archive stays free
  bool open_ = false;
  bool closed_ = false;
  std::string current_;
  int64_t remaining_ = 0;
  int64_t bytesOut_ = 0;
  std::unique_ptr<Error> sinkError_;
};

}  // namespace qv::archive
