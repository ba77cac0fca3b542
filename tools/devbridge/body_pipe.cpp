/*
 * Bytes gather in pending_ without the lock, move as whole strings through the locked queue, and
 * are copied out of front_, again without the lock. close() must be the producer's last call,
 * since read() reports the end only once closed_ is set and the queue is empty.
 */
#include "devbridge/body_pipe.h"

#include <cstring>

namespace devbridge {

void BodyPipe::enqueue(std::string s) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queue_.size() < kQueued || discarding_; });
  if (discarding_) return;
  queue_.push_back(std::move(s));
  cv_.notify_all();
}

bool BodyPipe::push(const char* d, size_t n) {
  pending_.append(d, n);
  if (pending_.size() >= kChunk) {
    std::string s;
    s.reserve(kChunk + 64 * 1024);
    s.swap(pending_);
    enqueue(std::move(s));
  }
  return true;
}

void BodyPipe::close(bool ok) {
  if (!pending_.empty()) enqueue(std::move(pending_));
  std::lock_guard lock(mu_);
  closed_ = true;
  ok_ = ok;
  cv_.notify_all();
}

qv::Result<size_t> BodyPipe::read(char* buf, size_t n) {
  if (frontPos_ == front_.size()) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) {
      if (!ok_) return qv::err("the request body broke off");
      return 0;
    }
    front_ = std::move(queue_.front());
    queue_.pop_front();
    frontPos_ = 0;
    cv_.notify_all();
  }
  size_t k = std::min(n, front_.size() - frontPos_);
  std::memcpy(buf, front_.data() + frontPos_, k);
  frontPos_ += k;
  return k;
}

void BodyPipe::discard() {
  std::lock_guard lock(mu_);
  discarding_ = true;
  queue_.clear();
  // Wakes a producer blocked on a full queue, which then sees discarding_ and drops its chunk.
  cv_.notify_all();
}

}  // namespace devbridge
