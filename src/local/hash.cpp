#include "local/hash.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "core/reuse_pool.h"
#include "hash/sha256.h"
#include "hash/sha256_lanes.h"

namespace qv {
namespace {

constexpr size_t kChunk = 256 * 1024;

// Files up to this size are read whole and hashed side by side in the
// lanes of a Sha256Lanes; larger ones one at a time, streamed.
constexpr int64_t kLaneFile = 64 * 1024;
// A worker hashes its files held for the lanes once they are this many or
// this many bytes: enough for every lane to take several, in little memory.
constexpr size_t kLaneBatchFiles = 256;
constexpr size_t kLaneBatchBytes = 4 << 20;

// Small files read whole, waiting for their digests from the lanes.
class LaneBatch {
 public:
  explicit LaneBatch(Sha256Lanes& lanes)
      : lanes_(lanes), bytes_(std::make_unique_for_overwrite<char[]>(kLaneBatchBytes)) {}

  // Reads the file of record i whole into the batch, or hashes it at once
  // when it turns out larger than the lanes take (it has grown since it
  // was listed). Unreadable files keep their digest unset, as in sha256File.
  void add(const LocalSource& src, std::vector<LocalFile>& files, size_t i) {
    if (used_ + kLaneFile + 1 > kLaneBatchBytes || at_.size() == kLaneBatchFiles) run(files);
    Result<std::unique_ptr<File>> f = src.open(files[i]);
    if (!f) return;
    char* const start = bytes_.get() + used_;
    size_t got = 0;
    // One byte more than the lanes take tells a file that has grown.
    while (got <= static_cast<size_t>(kLaneFile)) {
      const Result<size_t> n = (*f)->read(start + got, kLaneFile + 1 - got);
      if (!n) return;
      if (*n == 0) break;
      got += *n;
    }
    if (got > static_cast<size_t>(kLaneFile)) {
      // Rare: hashed afresh, streamed, as a file listed larger would be.
      if (Result<std::string> d = sha256Of(src, files[i])) files[i].sha = std::move(*d);
      return;
    }
    at_.push_back(i);
    msgs_.emplace_back(start, got);
    used_ += got;
  }

  // The digests of every file held, into their records.
  void run(std::vector<LocalFile>& files) {
    if (at_.empty()) return;
    out_.resize(at_.size());
    lanes_.digests(msgs_, out_);
    for (size_t k = 0; k < at_.size(); ++k) files[at_[k]].sha = toHex(out_[k]);
    at_.clear();
    msgs_.clear();
    used_ = 0;
  }

 private:
  Sha256Lanes& lanes_;
  std::unique_ptr<char[]> bytes_;  // the files' bytes, one after another
  size_t used_ = 0;
  std::vector<size_t> at_;  // each file's record
  std::vector<std::string_view> msgs_;
  std::vector<Sha256Digest> out_;
};

}  // namespace

Result<std::string> sha256File(FileSystem& fs, const std::string& path) {
  Result<std::unique_ptr<File>> f = fs.open(path, OpenMode::readRegular);
  if (!f) return std::unexpected(f.error());
  return sha256Of(**f);
}

Result<std::string> sha256Of(const LocalSource& src, const LocalFile& file) {
  Result<std::unique_ptr<File>> f = src.open(file);
  if (!f) return std::unexpected(f.error());
  return sha256Of(**f);
}

Result<std::string> sha256Of(File& f) {
  // A hasher and a buffer kept between calls: the hashing workers call this
  // for file after file, and setting them up afresh costs more than a small
  // file does.
  struct Scratch {
    Sha256 h;
    ScratchBuffer<kChunk> buf;
  };
  static ReusePool<Scratch> pool;
  auto s = pool.lease();
  s->h.reset();
  for (;;) {
    const Result<size_t> n = f.read(s->buf.get(), kChunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    s->h.update(s->buf.get(), *n);
  }
  return s->h.hexDigest();
}

void hashAll(const LocalSource& src, std::stop_token st, std::vector<LocalFile>& files,
             int workers) {
  if (files.empty() || st.stop_requested()) return;
  // Workers take the next position themselves when they are free. A
  // hand-off queue without a buffer did the same with a meeting of the
  // feeder and a worker per file, and for small files those thread
  // switches cost six times the hashing.
  std::atomic<size_t> next{0};
  std::vector<std::jthread> threads;
  const int n = std::clamp<int>(workers, 1, static_cast<int>(std::min<size_t>(files.size(), 1024)));
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&] {
      // Each position reaches one worker only, so each record is written by
      // one thread and needs no lock.
      std::unique_ptr<Sha256Lanes> lanes = Sha256Lanes::make();
      std::optional<LaneBatch> batch;
      if (lanes) batch.emplace(*lanes);
      while (!st.stop_requested()) {
        const size_t at = next.fetch_add(1, std::memory_order_relaxed);
        if (at >= files.size()) break;
        if (batch && files[at].size <= kLaneFile) {
          batch->add(src, files, at);
        } else if (Result<std::string> d = sha256Of(src, files[at])) {
          files[at].sha = std::move(*d);
        }
      }
      // Files read for the lanes are under way: they are finished.
      if (batch) batch->run(files);
    });
}

}  // namespace qv
