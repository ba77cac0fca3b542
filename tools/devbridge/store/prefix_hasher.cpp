/*
 * Feeds the parts of an upload from its data file into the assembly's running hash, in the order
 * takeNext hands them out. kick either does this on the calling thread or queues the assembly for
 * one background thread, started on first use.
 */
#include "devbridge/store/prefix_hasher.h"

#include <algorithm>

namespace devbridge {

namespace {

constexpr size_t kReadPiece = 1 << 20;

}  // namespace

void advance(qv::FileSystem& fs, Assembly& a, bool closer, std::stop_token stop) {
  std::unique_ptr<qv::File> file;
  std::unique_ptr<char[]> buf;
  while (auto n = a.takeNext(closer)) {
    bool ok = true;
    if (!file) {
      auto f = fs.open(a.dataPath(), qv::OpenMode::readNoFollow);
      ok = static_cast<bool>(f);
      if (ok) file = std::move(*f);
      buf = std::make_unique_for_overwrite<char[]>(kReadPiece);
    }
    int64_t off = a.partOffset(*n);
    int64_t left = a.partLength(*n);
    while (ok && left > 0) {
      // A stop request is made to look like a read of no bytes, so it leaves by the same path as a
      // failed read.
      auto r = stop.stop_requested()
                   ? qv::Result<size_t>(0)
                   : file->readAt(buf.get(),
                                  static_cast<size_t>(std::min<int64_t>(left, kReadPiece)), off);
      ok = r && *r > 0;  // the part was there in full when it was placed
      if (!ok) break;
      a.hasher().update(buf.get(), *r);
      off += static_cast<int64_t>(*r);
      left -= static_cast<int64_t>(*r);
    }
    // Each part taken is reported back, failed ones too, before the loop gives up.
    a.hashed(*n, ok);
    if (!ok) return;
  }
}

void PrefixHasher::kick(std::shared_ptr<Assembly> a) {
  if (!aside_) return advance(fs_, *a, false);
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(a));
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
  wake_.notify_one();
}

void PrefixHasher::run(std::stop_token stop) {
  for (;;) {
    std::shared_ptr<Assembly> a;
    {
      std::unique_lock lk(mu_);
      // Returns false only when a stop was requested and the queue is empty; assemblies still
      // queued go through advance, which then reads nothing.
      if (!wake_.wait(lk, stop, [&] { return !queue_.empty(); })) return;
      a = std::move(queue_.front());
      queue_.pop_front();
    }
    advance(fs_, *a, false, stop);
  }
}

}  // namespace devbridge
