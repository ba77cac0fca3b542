#pragma once
// One part of a large upload on its way in. Its bytes go straight into the
// upload's data file at the part's offset when the part is not in place yet
// and no other request has it; otherwise (a part sent again, or twice at
// once) into a temp file first, copied over only once verified, so that
// bytes not yet checked never overwrite bytes that were.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "devbridge/store/assembly.h"
#include "devbridge/store/file_writer.h"
#include "devbridge/store/hash_aside.h"
#include "devbridge/store/prefix_hasher.h"
#include "devbridge/store/store.h"
#include "hash/sha256.h"

namespace devbridge {

class PartWriter {
 public:
  // Part n of the upload assembled by a, whose folder is dir (its marker
  // files go there). 409 while the upload is being completed.
  static qv::Result<std::unique_ptr<PartWriter>> open(Store& store, PrefixHasher& hasher,
                                                      std::shared_ptr<Assembly> a,
                                                      const std::string& account, fs::path dir,
                                                      int64_t n);
  ~PartWriter();
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  // Where the part's next bytes go: read them straight into this buffer
  // of the writer's (never empty), then tell put how many came.
  std::span<char> space() { return {buf_[cur_].get() + used_, kBuffer - used_}; }
  // n bytes were read into space(). A full buffer is written, so that the
  // writes are large whatever sizes the socket hands over, and hashed on a
  // thread aside while the next buffer fills.
  qv::Status put(size_t n);
  // Bytes put so far.
  int64_t received() const { return received_; }
  // Puts the part in place when its bytes match expectSha: the part's
  // digest. 400 when they do not (nothing is kept, a part in place stays).
  qv::Result<std::string> commit(std::string_view expectSha);

  // The marker of part n in the upload folder dir: it holds the part's
  // digest, and is there only while the part's bytes in the data file are
  // verified ones.
  static fs::path markerFile(const fs::path& dir, int64_t n);

 private:
  PartWriter(Store& store, PrefixHasher& hasher, std::shared_ptr<Assembly> a, fs::path dir,
             int64_t n);
  static constexpr size_t kBuffer = 1 << 20;
  // The buffer goes to the file in writes of this size: a write of a
  // whole aligned megabyte makes ext4 (kernel 6.18) cache it in one large
  // folio, and allocating those cost ten times the copy on the development
  // machines (1.75 against 0.17 CPU seconds per GiB); a quarter did not.
  static constexpr size_t kWritePiece = 256 << 10;
  qv::Status flush();
  qv::Status writeOut();
  qv::Result<std::string> settle(const std::string& sha);
  qv::Status copyIn(const std::string& sha);
  qv::Status place(qv::File& data, const std::string& sha);

  Store& store_;
  PrefixHasher& hasher_;
  std::shared_ptr<Assembly> a_;
  fs::path dir_;
  int64_t n_;
  bool claimed_ = false;  // this writer holds part n_ of a_
  TempFile tmp_;          // a staged part's temp file; none when writing in place
  std::unique_ptr<qv::File> file_;
  int64_t base_ = 0;  // where the part's first byte goes in file_
  std::unique_ptr<char[]> buf_[2];
  int cur_ = 0;      // the buffer being filled; the other may be in hash_
  size_t used_ = 0;  // bytes in buf_[cur_] not written yet
  int64_t received_ = 0;
  HashAside hash_;  // after the buffers: done with them before they go
};

}  // namespace devbridge
