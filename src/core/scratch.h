#pragma once
// Objects of the hot paths (a hasher, a read buffer of a megabyte) lent to
// one caller at a time and kept for the next, so that hashing file after
// file makes none afresh. Not thread_local: under MinGW's emulated TLS a
// thread's storage can be freed before the destructors of its objects run,
// which crashed the Windows build as its worker threads ended.
#include <memory>
#include <vector>

#include "core/mutex.h"

namespace qv {

template <class T>
class ScratchPool {
 public:
  class Lease {
   public:
    Lease(ScratchPool& pool, std::unique_ptr<T> obj) : pool_(pool), obj_(std::move(obj)) {}
    ~Lease() { pool_.put(std::move(obj_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    T& operator*() { return *obj_; }
    T* operator->() { return obj_.get(); }

   private:
    ScratchPool& pool_;
    std::unique_ptr<T> obj_;
  };

  Lease take() {
    {
      MutexLock lk(mu_);
      if (!free_.empty()) {
        std::unique_ptr<T> obj = std::move(free_.back());
        free_.pop_back();
        return Lease(*this, std::move(obj));
      }
    }
    return Lease(*this, std::make_unique<T>());
  }

 private:
  void put(std::unique_ptr<T> obj) {
    MutexLock lk(mu_);
    free_.push_back(std::move(obj));
  }

  Mutex mu_;
  std::vector<std::unique_ptr<T>> free_ GUARDED_BY(mu_);
};

// A read buffer of N bytes, for ScratchPool.
template <size_t N>
struct ScratchBuffer {
  std::unique_ptr<char[]> bytes{new char[N]};
  char* get() { return bytes.get(); }
};

}  // namespace qv
