#include "local/prefix_digest.h"

#include <algorithm>

#include "core/reuse_pool.h"

namespace qv {

PrefixDigest::PrefixDigest(PartFile& file, int64_t size, int64_t partSize, int64_t count,
                           PartBuffers* buffers, int64_t keepBytes)
    : file_(file),
      size_(size),
      partSize_(partSize),
      count_(count),
      buffers_(buffers),
      keepBytes_(buffers ? keepBytes : 0) {}

int64_t PrefixDigest::length(int64_t i) const {
  return std::max<int64_t>(0, std::min(partSize_, size_ - i * partSize_));
}

Status PrefixDigest::hashSpan(int64_t i, int64_t a, int64_t b, const char* data, int64_t from) {
  if (!data) from = b;
  if (a < from) {
    constexpr size_t kChunk = 1 << 20;
    static ReusePool<ScratchBuffer<kChunk>> pool;
    auto buf = pool.lease();
    const int64_t base = i * partSize_;
    const int64_t end = std::min(b, from);
    while (a < end) {
      const auto want = static_cast<size_t>(std::min<int64_t>(kChunk, end - a));
      Result<size_t> n = file_.readAt(buf->get(), want, base + a);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return err("read " + file_.path() + ": unexpected end of file");
      sha_.update(buf->get(), *n);
      a += static_cast<int64_t>(*n);
    }
  }
  if (a < b) sha_.update(data + (a - from), static_cast<size_t>(b - a));
  return {};
}

void PrefixDigest::grew(int64_t i, const char* data, int64_t from, int64_t to) {
  int64_t a;
  {
    MutexLock lk(mu_);
    if (busy_ || !failed_ || next_ != i || front_ >= to) return;
    busy_ = true;
    a = front_;
  }
  const Status s = hashSpan(i, a, to, data, from);
  MutexLock lk(mu_);
  // Part i is still landing (its worker is the caller), so nothing after it
  // can be next in line yet.
  if (s)
    front_ = to;
  else
    failed_ = s;
  busy_ = false;
}

void PrefixDigest::partDone(int64_t i, std::unique_ptr<char[]> bytes, int64_t from) {
  Ready cur{std::move(bytes), from, false};
  int64_t a;
  {
    MutexLock lk(mu_);
    if (busy_ || !failed_ || next_ != i) {
      // Not this thread's turn: the part waits, in memory while there is
      // room for it, else on disk only.
      Ready& r = ready_[i];
      if (cur.bytes && failed_ && kept_ + length(i) <= keepBytes_) {
        r = std::move(cur);
        r.kept = true;
        kept_ += length(i);
      } else if (buffers_) {
        buffers_->give(std::move(cur.bytes));
      }
      return;
    }
    busy_ = true;
    a = front_;
  }
  int64_t k = i;
  for (;;) {
    const Status s = hashSpan(k, a, length(k), cur.bytes.get(), cur.from);
    MutexLock lk(mu_);
    if (buffers_) buffers_->give(std::move(cur.bytes));
    if (!s) failed_ = s;
    ++next_;
    front_ = 0;
    moved_.notify_all();
    // Checked under the same lock as the insert above: a part reported
    // while this thread hashed is either seen here or finds busy_ false.
    auto it = ready_.find(next_);
    if (!failed_ || it == ready_.end()) {
      busy_ = false;
      return;
    }
    cur = std::move(it->second);
    ready_.erase(it);
    // Counted out as soon as it is taken, so that the part after the last
    // one kept finds room while this one is hashed.
    if (cur.kept) kept_ -= length(next_);
    k = next_;
    a = 0;
  }
}

bool PrefixDigest::waitTurn(std::stop_token st, int64_t i, int64_t ahead) {
  MutexLock lk(mu_);
  return moved_.wait(lk, st, [&]() REQUIRES(mu_) { return !failed_ || i < next_ + ahead; });
}

void PrefixDigest::abandon() {
  MutexLock lk(mu_);
  if (failed_) failed_ = err("a part of the file failed");
  moved_.notify_all();
}

Result<std::string> PrefixDigest::finish() {
  MutexLock lk(mu_);  // no part worker is left; this only orders the reads
  if (!failed_) return std::unexpected(failed_.error());
  for (; next_ < count_; ++next_, front_ = 0) {
    Ready r;
    if (auto it = ready_.find(next_); it != ready_.end()) {
      r = std::move(it->second);
      ready_.erase(it);
    }
    if (Status s = hashSpan(next_, front_, length(next_), r.bytes.get(), r.from); !s)
      return std::unexpected(s.error());
  }
  return sha_.hexDigest();
}

}  // namespace qv
