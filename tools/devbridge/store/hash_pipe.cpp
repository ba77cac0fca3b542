/*
 * Passes pieces to the worker thread through a single slot: busy_ is set by feed and cleared by
 * run once the piece is hashed.
 */
#include "devbridge/store/hash_pipe.h"

namespace devbridge {

HashPipe::HashPipe(qv::Sha256& sha) : sha_(sha), thread_([this](std::stop_token st) { run(st); }) {}

void HashPipe::feed(const char* data, size_t n) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !busy_; });
  data_ = data;
  n_ = n;
  busy_ = true;
  cv_.notify_all();
}

void HashPipe::finish() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !busy_; });
}

void HashPipe::run(std::stop_token stop) {
  std::unique_lock lk(mu_);
  // On a stop request this wait still returns true while busy_ is set, so a piece already handed
  // over gets hashed.
  while (cv_.wait(lk, stop, [&] { return busy_; })) {
    const char* data = data_;
    const size_t n = n_;
    lk.unlock();
    sha_.update(data, n);
    lk.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace devbridge
