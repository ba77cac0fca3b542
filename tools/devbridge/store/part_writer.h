#pragma once
// One part of a large upload on its way in. Its bytes go straight into the
// upload's data file at the part's offset when the part is not in place yet
// and no other request has it; otherwise (a part sent again, or twice at
// once) into a temp file first, copied over only once verified, so that
// bytes not yet checked never overwrite bytes that were.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sha256.h"
#include "devbridge/store/assembly.h"
#include "devbridge/store/file_writer.h"
#include "devbridge/store/hash_pipe.h"
#include "devbridge/store/prefix_hasher.h"
#include "devbridge/store/store.h"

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

  // The next n bytes of the part, hashed and written where they go. Give
  // large pieces: each is one positional write. The bytes must stay as they
  // are until the next write or commit returns (a large part is hashed
  // beside the writes).
  qv::Status write(const char* data, size_t n);
  int64_t written() const { return written_; }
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
  int64_t written_ = 0;
  qv::Sha256 sha_;
  std::unique_ptr<HashPipe> pipe_;  // feeds sha_, for large parts
};

}  // namespace devbridge
