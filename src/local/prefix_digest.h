#pragma once
// The SHA-256 of a part file, computed while its parts land rather than in a
// second pass at the end: whenever the parts from the start of the file on
// are complete, the part workers read them back (from the page cache, as a
// rule) and feed them to the digest in order. The result is the digest of
// the part file's bytes, as a pass over the finished file would give.
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "core/error.h"
#include "core/sha256.h"
#include "local/part_file.h"

namespace qv {

class PrefixDigest {
 public:
  // Parts are [i * partSize, min((i + 1) * partSize, size)), count of them.
  PrefixDigest(PartFile& file, int64_t size, int64_t partSize, int64_t count);

  // Part i is complete on disk. Hashes every part that now follows the
  // hashed prefix without a gap; when another thread is doing so already,
  // leaves the work to it and returns at once.
  void partDone(int64_t i);

  // Hashes what is left (parts never reported are read as they are) and
  // returns the digest; an error when the file could not be read.
  Result<std::string> finish();

 private:
  Status hashPart(int64_t i);

  PartFile& file_;
  const int64_t size_, partSize_, count_;
  Sha256 sha_;  // used by the one thread that holds busy_
  std::mutex mu_;
  std::set<int64_t> ready_;  // guarded by mu_: complete parts not yet hashed
  int64_t next_ = 0;         // guarded by mu_: the first part not yet hashed
  bool busy_ = false;        // guarded by mu_: a thread is hashing
  Status failed_;            // guarded by mu_
};

}  // namespace qv
