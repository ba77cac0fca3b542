#pragma once
// Objects that are costly to make (a hasher, a read buffer of a megabyte, a
// decompression context, a connection) lent to one holder at a time and
// kept for the next, so that work done again and again makes none afresh.
// A pool may refuse to keep one: a "keep this one?" rule sees the object
// handed back and how many lie idle, and what it refuses is freed.
//
// Not thread_local: under MinGW's emulated TLS a thread's storage can be
// freed before the destructors of its objects run, which crashed the Windows
// build as its worker threads ended.
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/mutex.h"

namespace qv {

template <class T>
class ReusePool {
 public:
  using Ptr = std::unique_ptr<T>;
  // Makes an object when none lies idle; none given: std::make_unique<T>()
  // (a type that cannot be made so, an array among them, must be given one).
  using Make = std::function<Ptr()>;
  // Whether to keep `obj`, with `idle` objects lying idle already; none
  // given: keep every one. Called with the pool's lock held, so it must be
  // quick and must not use the pool.
  using Keep = std::function<bool(const Ptr& obj, size_t idle)>;

  explicit ReusePool(Make make = {}, Keep keep = {})
      : make_(make ? std::move(make) : byDefault()), keep_(std::move(keep)) {}
  ReusePool(const ReusePool&) = delete;
  ReusePool& operator=(const ReusePool&) = delete;

  // The object handed back last, or a new one.
  Ptr take() {
    {
      MutexLock lk(mu_);
      if (!idle_.empty()) {
        Ptr obj = std::move(idle_.back());
        idle_.pop_back();
        return obj;
      }
    }
    return make_();
  }

  // Hands an object back (null: nothing). One the rule refuses is freed
  // after the lock is let go.
  void give(Ptr obj) {
    if (!obj) return;
    MutexLock lk(mu_);
    if (!keep_ || keep_(obj, idle_.size())) idle_.push_back(std::move(obj));
  }

  // Frees every idle object, for an owner whose objects must go before
  // something they use.
  void clear() {
    std::vector<Ptr> gone;
    MutexLock lk(mu_);
    gone.swap(idle_);
  }

  // An object taken for a scope and handed back when the lease ends.
  class Lease {
   public:
    Lease(ReusePool& pool, Ptr obj) : pool_(pool), obj_(std::move(obj)) {}
    ~Lease() { pool_.give(std::move(obj_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    T& operator*() { return *obj_; }
    T* operator->() { return obj_.get(); }

   private:
    ReusePool& pool_;
    Ptr obj_;
  };
  Lease lease() { return Lease(*this, take()); }

 private:
  static Make byDefault() {
    if constexpr (!std::is_default_constructible_v<T>)
      return {};
    else
      return [] { return std::make_unique<T>(); };
  }

  const Make make_;
  const Keep keep_;
  Mutex mu_;
  std::vector<Ptr> idle_ GUARDED_BY(mu_);
};

// A read buffer of N bytes, for a ReusePool.
template <size_t N>
struct ScratchBuffer {
  std::unique_ptr<char[]> bytes{new char[N]};
  char* get() { return bytes.get(); }
};

}  // namespace qv
