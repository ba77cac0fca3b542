#pragma once
// The mutex, its lock and a condition variable, annotated so that clang
// checks every GUARDED_BY member against the lock sites
// (core/thread_annotations.h). std::mutex carries no annotations in
// libstdc++, so the analysis cannot see through std::lock_guard; these wrap
// the same things and add what it needs.
//
// Waits that take a stop token use std::condition_variable_any on a
// MutexLock; CondVar is the cheaper wait without one.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/thread_annotations.h"

namespace qv {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds mu from construction to destruction. Also BasicLockable itself, so
// a std::condition_variable_any waits on it (the wait unlocks and locks it
// again; the analysis takes the lock as held throughout, as the caller sees
// it). unlock() lets it go early; lock() takes it again.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// std::condition_variable on a Mutex. The caller holds mu (a MutexLock) and
// still holds it when a wait returns.
class CondVar {
 public:
  template <class Ready>
  void wait(Mutex& mu, Ready ready) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk, ready);
    lk.release();  // the caller's MutexLock owns the lock again
  }
  // False when d passed before ready() held.
  template <class Rep, class Period, class Ready>
  bool wait_for(Mutex& mu, std::chrono::duration<Rep, Period> d, Ready ready) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    const bool met = cv_.wait_for(lk, d, ready);
    lk.release();
    return met;
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace qv
