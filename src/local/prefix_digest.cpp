#include "local/prefix_digest.h"

#include <algorithm>
#include <memory>

#include "core/scratch.h"

namespace qv {

PrefixDigest::PrefixDigest(PartFile& file, int64_t size, int64_t partSize, int64_t count)
    : file_(file), size_(size), partSize_(partSize), count_(count) {}

Status PrefixDigest::hashPart(int64_t i) {
  constexpr size_t kChunk = 1 << 20;
  static ScratchPool<ScratchBuffer<kChunk>> pool;
  auto buf = pool.take();
  int64_t off = i * partSize_;
  const int64_t end = std::min(off + partSize_, size_);
  while (off < end) {
    const auto want = static_cast<size_t>(std::min<int64_t>(kChunk, end - off));
    Result<size_t> n = file_.readAt(buf->get(), want, off);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return err("read " + file_.path() + ": unexpected end of file");
    sha_.update(buf->get(), *n);
    off += static_cast<int64_t>(*n);
  }
  return {};
}

void PrefixDigest::partDone(int64_t i) {
  int64_t k;
  {
    std::lock_guard lk(mu_);
    ready_.insert(i);
    if (busy_ || !failed_ || !ready_.contains(next_)) return;
    busy_ = true;
    k = next_;
  }
  for (;;) {
    Status s = hashPart(k);
    std::lock_guard lk(mu_);
    ready_.erase(k);
    ++next_;
    if (!s) failed_ = s;
    // Checked under the same lock as the insert above: a part reported
    // while this thread hashed is either seen here or finds busy_ false.
    if (!failed_ || !ready_.contains(next_)) {
      busy_ = false;
      return;
    }
    k = next_;
  }
}

Result<std::string> PrefixDigest::finish() {
  std::lock_guard lk(mu_);  // no part worker is left; this only orders the reads
  if (!failed_) return std::unexpected(failed_.error());
  for (; next_ < count_; ++next_) {
    if (Status s = hashPart(next_); !s) return std::unexpected(s.error());
  }
  return sha_.hexDigest();
}

}  // namespace qv
