#pragma once
// Hands a request body from httplib's push-style content reader (one
// thread) to a pull-style reader (another thread) in bounded chunks, so a
// batch can be decompressed and untarred while it arrives without being
// held whole.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "core/error.h"

namespace devbridge {

class BodyPipe {
 public:
  static constexpr size_t kChunk = 256 * 1024;
  static constexpr size_t kQueued = 4;

  // Producer side. push waits while kQueued chunks wait to be read; after
  // discard() it drops the bytes at once.
  bool push(const char* d, size_t n);
  // The body ended (ok) or broke off (!ok).
  void close(bool ok);

  // Consumer side: 0 at the end of the body; an error when it broke off.
  qv::Result<size_t> read(char* buf, size_t n);
  // The consumer stops reading: the rest of the body is read and dropped,
  // so that the connection stays usable for the answer.
  void discard();

 private:
  void enqueue(std::string s);

  std::string pending_;  // producer only
  std::string front_;    // consumer only
  size_t frontPos_ = 0;  // consumer only
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  bool ok_ = true;                 // guarded by mu_
  bool discarding_ = false;        // guarded by mu_
};

}  // namespace devbridge
