#include "devbridge/store/hash_aside.h"

namespace devbridge {

HashAside::~HashAside() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void HashAside::hand(const char* p, size_t n) {
  if (n == 0) return;
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return p_ == nullptr; });
  p_ = p;
  n_ = n;
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
  cv_.notify_all();
}

void HashAside::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return p_ == nullptr; });
}

std::string HashAside::hexDigest() {
  wait();
  return sha_.hexDigest();
}

void HashAside::run(std::stop_token stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    // A stop comes only from the destructor; a buffer handed over is hashed
    // first all the same, as its owner may be waiting for it.
    if (!cv_.wait(lk, stop, [&] { return p_ != nullptr; })) return;
    const char* p = p_;
    const size_t n = n_;
    lk.unlock();
    sha_.update(p, n);
    lk.lock();
    p_ = nullptr;
    cv_.notify_all();
  }
}

}  // namespace devbridge
