#pragma once
// A hand-off queue without a buffer (a rendezvous channel). An item changes
// hands only when a receiver takes it, so a feeder is never ahead of its
// workers by more than the item it is offering, and items are taken in the
// order they were offered.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/mutex.h"

namespace qv {

template <class T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Offers v and waits until a receiver takes it (true), or until the token
  // is cancelled or the channel closed (false: v was not handed over). Several
  // senders may offer at once; they hand over one at a time.
  bool send(std::stop_token st, T v) {
    const std::stop_callback<Waker> wake(st, Waker{this});
    MutexLock lk(mu_);
    // Wait for the slot: another sender's item may still be on offer.
    senders_.wait(mu_, [&]() REQUIRES(mu_) { return closed_ || !slot_ || st.stop_requested(); });
    if (closed_ || st.stop_requested()) return false;
    slot_.emplace(std::move(v));
    const uint64_t mine = ++offered_;
    receivers_.notify_one();
    senders_.wait(mu_,
                  [&]() REQUIRES(mu_) { return taken_ >= mine || closed_ || st.stop_requested(); });
    if (taken_ >= mine) return true;
    // Cancelled or closed before anyone took it: withdraw the offer.
    slot_.reset();
    senders_.notify_all();
    return false;
  }

  // Takes the next item, waiting for a sender. Empty once the channel is
  // closed (an offer still pending at that moment is not taken).
  std::optional<T> receive() { return receive(std::stop_token{}); }

  // As receive(), and also empty as soon as the token is cancelled.
  std::optional<T> receive(std::stop_token st) {
    const std::stop_callback<Waker> wake(st, Waker{this});
    MutexLock lk(mu_);
    receivers_.wait(
        mu_, [&]() REQUIRES(mu_) { return closed_ || slot_.has_value() || st.stop_requested(); });
    if (closed_ || st.stop_requested()) {
      // The wake-up of an offer may have come to this receiver as it left:
      // pass it on, or the item could wait for nobody.
      if (slot_) receivers_.notify_one();
      return {};
    }
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    taken_ = offered_;
    senders_.notify_all();
    return v;
  }

  // Ends the channel: pending and later sends return false, receivers get
  // empty. Idempotent.
  void close() {
    MutexLock lk(mu_);
    closed_ = true;
    senders_.notify_all();
    receivers_.notify_all();
  }

 private:
  // Wakes every waiter when a token is cancelled; they look at their own
  // token. It takes the lock, so a waiter cannot miss it between its test and
  // its sleep. Registered before the caller takes the lock, and so
  // unregistered after the caller has let it go: the callback may be running
  // in the cancelling thread, and waits for the lock.
  struct Waker {
    Chan* c;
    void operator()() const {
      MutexLock lk(c->mu_);
      c->senders_.notify_all();
      c->receivers_.notify_all();
    }
  };

  // Plain condition variables rather than ones that take a stop token: a
  // hand-off happens per file when hashing, and the cheaper wait shows.
  Mutex mu_;
  // Receivers are woken one at a time, each offer being for one of them;
  // senders all, since one waits for its item to be taken and others for
  // the slot.
  CondVar senders_;
  CondVar receivers_;
  std::optional<T> slot_ GUARDED_BY(mu_);  // the item on offer, at most one
  uint64_t offered_ GUARDED_BY(mu_) = 0;   // number of offers placed in the slot
  uint64_t taken_ GUARDED_BY(mu_) = 0;     // the number of the last offer taken
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace qv
