#pragma once
// A SHA-256 fed on a thread of its own: a part's bytes are hashed there
// while the request's thread reads the next buffer from the socket and
// writes it, so that one stream runs at the hash's rate instead of at the
// sum of receiving, hashing and writing.
//
// Buffers are hashed in the order they are handed over, one at a time: the
// caller fills another buffer meanwhile, and a buffer handed over is not
// touched again until `wait` (or the next `hand`, which waits first) says
// the hash is done with it.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "hash/sha256.h"

namespace devbridge {

class HashAside {
 public:
  HashAside() = default;
  ~HashAside();
  HashAside(const HashAside&) = delete;
  HashAside& operator=(const HashAside&) = delete;

  // Waits until the buffer handed over before is hashed, then hands over
  // these n bytes. The thread starts with the first.
  void hand(const char* p, size_t n);
  // Waits until every buffer handed over is hashed.
  void wait();
  // The digest of every byte handed over; waits first.
  std::string hexDigest();

 private:
  void run(std::stop_token stop);

  qv::Sha256 sha_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  const char* p_ = nullptr;  // the buffer to hash, guarded by mu_; none when idle
  size_t n_ = 0;
  std::jthread thread_;  // last: stops and joins first
};

}  // namespace devbridge
