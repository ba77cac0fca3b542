#include "devbridge/store/assembly.h"

namespace devbridge {

Assembly::Assembly(std::string dataPath, int64_t size, int64_t partSize, bool running)
    : dataPath_(std::move(dataPath)),
      size_(size),
      partSize_(partSize),
      partsTotal_((size + partSize - 1) / partSize),
      running_(running) {}

Assembly::Claim Assembly::claim(int64_t n, std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  const auto free = [&] { return closing_ || !claims_.contains(n); };
  if (!released_.wait_for(lk, wait, free)) return Claim::busy;
  if (closing_) return Claim::closing;
  claims_.insert(n);
  return Claim::taken;
}

void Assembly::release(int64_t n) {
  std::lock_guard lk(mu_);
  claims_.erase(n);
  released_.notify_all();
}

bool Assembly::placed(int64_t n, const std::string& sha) {
  std::lock_guard lk(mu_);
  claims_.erase(n);
  released_.notify_all();
  if (!running_) return false;
  if (n < next_) {
    // Already in the running digest: the same bytes again change nothing;
    // others (a sender that changed its mind) leave it behind the file.
    if (fed_[n] != sha) running_ = false;
    return false;
  }
  if (partsTotal_ == 1) {
    // The part is the whole file: its digest is the file's, with no second
    // pass over its bytes.
    next_ = 1;
    fed_.assign(1, sha);
    return false;
  }
  ahead_[n] = sha;
  return ahead_.contains(next_);
}

void Assembly::unplace(int64_t n) {
  std::lock_guard lk(mu_);
  ahead_.erase(n);
}

std::optional<int64_t> Assembly::takeNext(bool closer) {
  std::lock_guard lk(mu_);
  if (!running_ || (closing_ && !closer)) return std::nullopt;
  if (!ahead_.contains(next_) || claims_.contains(next_)) return std::nullopt;
  claims_.insert(next_);
  return next_;
}

void Assembly::hashed(int64_t n, bool ok) {
  std::lock_guard lk(mu_);
  claims_.erase(n);
  released_.notify_all();
  if (!ok) running_ = false;
  if (!running_) return;
  // n is next_ and waits in ahead_: both stay so while n is claimed.
  fed_.push_back(std::move(ahead_[n]));
  ahead_.erase(n);
  next_ = n + 1;
}

bool Assembly::close(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  closing_ = true;
  released_.notify_all();  // waiting claims give up
  if (released_.wait_for(lk, wait, [&] { return claims_.empty(); })) return true;
  closing_ = false;
  return false;
}

void Assembly::reopen() {
  std::lock_guard lk(mu_);
  closing_ = false;
}

std::optional<std::string> Assembly::wholeDigest() {
  std::lock_guard lk(mu_);
  if (!running_ || next_ != partsTotal_) return std::nullopt;
  // hexDigest starts the hasher over: the answer is kept for a complete
  // that is tried again.
  if (!whole_) whole_ = partsTotal_ == 1 ? fed_[0] : hasher_.hexDigest();
  return whole_;
}

}  // namespace devbridge
