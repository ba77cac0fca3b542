#pragma once
// SHA-256 of a stream of pieces on a thread of its own: the request that
// receives a large part writes each piece and reads the next while the
// piece before is hashed, so that one stream goes at the pace of the hash
// rather than of the hash, the receive and the write one after another.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/sha256.h"

namespace devbridge {

class HashPipe {
 public:
  // Feeds sha, which must outlive the pipe and is not to be touched before
  // finish.
  explicit HashPipe(qv::Sha256& sha);
  HashPipe(const HashPipe&) = delete;
  HashPipe& operator=(const HashPipe&) = delete;

  // Waits until the piece fed before is hashed, then hands this one over:
  // its bytes must stay as they are until the next feed or finish returns.
  void feed(const char* data, size_t n);
  // Waits until every piece fed is hashed.
  void finish();

 private:
  void run(std::stop_token stop);

  qv::Sha256& sha_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  const char* data_ = nullptr;  // guarded by mu_: the piece to hash, while busy_
  size_t n_ = 0;                // guarded by mu_
  bool busy_ = false;           // guarded by mu_
  std::jthread thread_;         // last: stops (after its piece) before the rest goes
};

}  // namespace devbridge
