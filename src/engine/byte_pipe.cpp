/*
 * Hands bytes straight from a blocked writer's buffer to a reader, with one mutex and one
 * condition variable for both sides. write() publishes its pointer and count, then sleeps until
 * read() has copied everything, the read end closes or the token is cancelled. Only one write may
 * be pending at a time, since a second would replace the first one's pointer.
 */
#include "engine/byte_pipe.h"

#include <algorithm>
#include <cstring>

namespace qv {

Status BytePipe::write(std::stop_token st, const char* data, size_t n) {
  if (n == 0) return {};
  MutexLock lk(mu_);
  if (readClosed_) return err("the request ended before its body was sent");
  if (writeClosed_) return err("write to a closed pipe");
  data_ = data;
  avail_ = n;
  cv_.notify_all();
  const bool taken = cv_.wait(lk, st, [&]() REQUIRES(mu_) { return avail_ == 0 || readClosed_; });
  // A close that comes after the last byte was taken still counts as success.
  if (taken && avail_ == 0) return {};
  // Withdraw what is left: the caller's buffer is about to go away.
  data_ = nullptr;
  avail_ = 0;
  cv_.notify_all();
  if (st.stop_requested() && !readClosed_) return err(Error::cancelled());
  return err("the request ended before its body was sent");
}

void BytePipe::closeWrite(std::optional<Error> e) {
  MutexLock lk(mu_);
  if (writeClosed_) return;
  writeClosed_ = true;
  writeError_ = std::move(e);
  cv_.notify_all();
}

Result<size_t> BytePipe::read(std::stop_token st, char* buf, size_t cap) {
  MutexLock lk(mu_);
  if (readClosed_) return err("read from a closed pipe");
  const bool ready = cv_.wait(lk, st, [&]() REQUIRES(mu_) { return avail_ > 0 || writeClosed_; });
  if (!ready) return err(Error::cancelled());
  // Pending bytes are tested first, so a closed write end is reported only once they are drained.
  if (avail_ > 0) {
    if (cap == 0) return 0;
    const size_t k = std::min(cap, avail_);
    std::memcpy(buf, data_, k);
    data_ += k;
    avail_ -= k;
    if (avail_ == 0) {
      data_ = nullptr;
      cv_.notify_all();
    }
    return k;
  }
  if (writeError_) return err(*writeError_);
  return 0;
}

void BytePipe::closeRead() {
  MutexLock lk(mu_);
  readClosed_ = true;
  cv_.notify_all();
}

}  // namespace qv
