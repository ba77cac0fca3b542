#pragma once
// The SHA-256 of a part file, computed while its parts land rather than in a
// second pass at the end. The digest covers the file from its start on: the
// part next in line is hashed from its worker's buffer as its bytes are
// written; a part that lands ahead of it is kept in memory (within a bound)
// and hashed from there when its turn comes, or else read back from the file
// then. The result is the digest of the part file's bytes, as a pass over
// the finished file would give.
//
// The digest only ever covers bytes that are in the file, and a byte once
// hashed must not change: callers report bytes only after writing them, and
// never write a hashed byte again (a retried part fetches the whole part
// again but skips the bytes it already wrote).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "core/reuse_pool.h"
#include "hash/sha256.h"
#include "local/part_file.h"

namespace qv {

// Buffers of one size for the part workers of a file, kept for reuse: a
// fresh buffer of megabytes costs a page fault for every page touched.
class PartBuffers : public ReusePool<char[]> {
 public:
  explicit PartBuffers(size_t size)
      : ReusePool([size] { return std::unique_ptr<char[]>(new char[size]); }), size_(size) {}
  size_t size() const { return size_; }

 private:
  const size_t size_;
};

class PrefixDigest {
 public:
  // Parts are [i * partSize, min((i + 1) * partSize, size)), count of them.
  // Parts that land ahead of the hashed prefix are kept in memory up to
  // keepBytes in all (their buffers, from `buffers`, go back there once
  // hashed); without buffers nothing is kept.
  PrefixDigest(PartFile& file, int64_t size, int64_t partSize, int64_t count,
               PartBuffers* buffers = nullptr, int64_t keepBytes = 0);

  // Bytes [0, to) of part i are in the file, and bytes [from, to) of it are
  // at data (data points at byte `from` of the part). When part i is next in
  // line and no other thread is hashing, hashes what of it is not hashed yet
  // (what lies before `from` is read back); otherwise returns at once.
  void grew(int64_t i, const char* data, int64_t from, int64_t to);

  // Part i is complete in the file. bytes, when given, holds the part's
  // bytes from byte `from` on (the rest is read back when needed); the
  // digest takes it and hands it back to the buffers when done with it.
  // Hashes every part that now follows the hashed prefix without a gap;
  // when another thread is hashing, leaves the work to it and returns.
  void partDone(int64_t i, std::unique_ptr<char[]> bytes = nullptr, int64_t from = 0);

  // Waits until part i is fewer than `ahead` parts past the first part not
  // yet hashed, so that the parts landing ahead of the digest stay within
  // what it keeps in memory. Returns at once when the digest failed or was
  // abandoned; false when st was cancelled.
  bool waitTurn(std::stop_token st, int64_t i, int64_t ahead);

  // A part failed for good: the file will not be finished, and no one is to
  // wait for the digest to move on.
  void abandon();

  // Hashes what is left (parts never reported are read as they are) and
  // returns the digest; an error when the file could not be read.
  Result<std::string> finish();

 private:
  struct Ready {
    std::unique_ptr<char[]> bytes;  // the part from byte `from` on; none: read back
    int64_t from = 0;
    bool kept = false;  // counted in kept_
  };
  int64_t length(int64_t i) const;
  // Hashes bytes [a, b) of part i: those below `from` read back from the
  // file, the rest from data (byte `from` of the part at data[0]).
  Status hashSpan(int64_t i, int64_t a, int64_t b, const char* data, int64_t from);

  PartFile& file_;
  const int64_t size_, partSize_, count_;
  PartBuffers* const buffers_;
  const int64_t keepBytes_;
  Sha256 sha_;  // used by the one thread that holds busy_
  Mutex mu_;
  std::condition_variable_any moved_;               // next_ moved on, or the digest failed
  std::map<int64_t, Ready> ready_ GUARDED_BY(mu_);  // complete parts not yet hashed
  int64_t next_ GUARDED_BY(mu_) = 0;                // the first part not wholly hashed
  int64_t front_ GUARDED_BY(mu_) = 0;               // bytes of part next_ hashed
  int64_t kept_ GUARDED_BY(mu_) = 0;                // bytes held in ready_
  bool busy_ GUARDED_BY(mu_) = false;               // a thread is hashing
  Status failed_ GUARDED_BY(mu_);
};

}  // namespace qv
