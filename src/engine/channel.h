#pragma once
// A hand-off queue without a buffer (a rendezvous channel). An item changes
// hands only when a receiver takes it, so a feeder is never ahead of its
// workers by more than the item it is offering, and items are taken in the
// order they were offered.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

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
    std::unique_lock lk(mu_);
    // Wait for the slot: another sender's item may still be on offer.
    if (!cv_.wait(lk, st, [&] { return closed_ || !slot_; }) || closed_) return false;
    slot_.emplace(std::move(v));
    const uint64_t mine = ++offered_;
    cv_.notify_all();
    cv_.wait(lk, st, [&] { return taken_ >= mine || closed_; });
    if (taken_ >= mine) return true;
    // Cancelled or closed before anyone took it: withdraw the offer.
    slot_.reset();
    cv_.notify_all();
    return false;
  }

  // Takes the next item, waiting for a sender. Empty once the channel is
  // closed (an offer still pending at that moment is not taken).
  std::optional<T> receive() { return receive(std::stop_token{}); }

  // As receive(), and also empty as soon as the token is cancelled.
  std::optional<T> receive(std::stop_token st) {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, st, [&] { return closed_ || slot_.has_value(); }) || closed_) return {};
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    taken_ = offered_;
    cv_.notify_all();
    return v;
  }

  // Ends the channel: pending and later sends return false, receivers get
  // empty. Idempotent.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  // All guarded by mu_.
  std::optional<T> slot_;  // the item on offer, at most one
  uint64_t offered_ = 0;   // number of offers placed in the slot
  uint64_t taken_ = 0;     // the number of the last offer taken
  bool closed_ = false;
};

}  // namespace qv
