#pragma once
// An upload being assembled, as this process knows it: which of its parts
// are being written or read right now (claims), and the SHA-256 of the run
// of parts 0, 1, 2, ... in place so far (the running digest), kept up as
// parts arrive so that complete need not read the whole file again.
//
// Parts that arrive ahead of the run wait (by number, with their digests)
// until the gap is filled; the run then takes them in by reading their
// bytes back from the data file (prefix_hasher.h). The running digest lives
// in memory only: an upload met after a restart with parts in place from
// before has none, and its complete hashes the file.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hash/sha256.h"

namespace devbridge {

class Assembly {
 public:
  // dataPath: the file the parts go into. running: no part is in place yet,
  // so a running digest can start at the file's first byte.
  Assembly(std::string dataPath, int64_t size, int64_t partSize, bool running);
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  const std::string& dataPath() const { return dataPath_; }
  // Held around each write into the data file. Parts sent at once write the
  // one file, and the kernel's own lock on it had their threads spin on
  // each other (a third of the bridge's CPU with three streams); writers
  // waiting here sleep instead.
  std::mutex& writeLock() { return writeMu_; }
  int64_t partsTotal() const { return partsTotal_; }
  int64_t partOffset(int64_t n) const { return n * partSize_; }
  int64_t partLength(int64_t n) const { return std::min(partSize_, size_ - n * partSize_); }

  enum class Claim { taken, busy, closing };
  // Takes part n: no one else writes its bytes in the data file or reads
  // them for the running digest until release (or placed). Waits up to
  // `wait` while another holds it (busy after that); closing while the
  // upload is being completed.
  Claim claim(int64_t n, std::chrono::milliseconds wait);
  void release(int64_t n);

  // Part n (claimed) is in place: its bytes in the data file match sha and
  // its marker is written. Releases the claim. True when the running digest
  // can take parts in now (a job for advance).
  bool placed(int64_t n, const std::string& sha);
  // Part n (claimed) is about to be rewritten: it no longer waits to be
  // taken into the running digest.
  void unplace(int64_t n);

  // The next part for the running digest, claimed, when it is in place and
  // free: the holder feeds its bytes to hasher() and calls hashed. None
  // while the upload closes, unless for its closer (complete).
  std::optional<int64_t> takeNext(bool closer);
  qv::Sha256& hasher() { return hasher_; }  // for the holder of takeNext's part
  // takeNext's part went in (ok), or could not be read and the running
  // digest is given up. Releases the claim.
  void hashed(int64_t n, bool ok);

  // For complete: refuses new claims and waits up to `wait` for the held
  // ones to end; false (and open again) when they did not.
  bool close(std::chrono::milliseconds wait);
  void reopen();
  // After close and the closer's own advance: the whole file's digest when
  // the running digest covers every part.
  std::optional<std::string> wholeDigest();

 private:
  std::mutex writeMu_;
  const std::string dataPath_;
  const int64_t size_, partSize_, partsTotal_;

  std::mutex mu_;
  std::condition_variable released_;      // a claim ended
  std::set<int64_t> claims_;              // guarded by mu_
  bool closing_ = false;                  // guarded by mu_
  bool running_;                          // guarded by mu_: the running digest is kept
  int64_t next_ = 0;                      // guarded by mu_: parts [0, next_) are in it
  std::vector<std::string> fed_;          // guarded by mu_: their digests, by number
  std::map<int64_t, std::string> ahead_;  // guarded by mu_: in place beyond next_
  std::optional<std::string> whole_;      // guarded by mu_: wholeDigest's answer, once had
  qv::Sha256 hasher_;                     // the running digest; for the holder of part next_
};

}  // namespace devbridge
