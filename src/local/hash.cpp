#include "local/hash.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "core/scratch.h"
#include "core/sha256.h"
#include "engine/channel.h"

namespace qv {
namespace {

constexpr size_t kChunk = 256 * 1024;

}  // namespace

Result<std::string> sha256File(FileSystem& fs, const std::string& path) {
  Result<std::unique_ptr<File>> f = fs.open(path, OpenMode::readRegular);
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
  static ScratchPool<Scratch> pool;
  auto s = pool.take();
  s->h.reset();
  for (;;) {
    const Result<size_t> n = f.read(s->buf.get(), kChunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    s->h.update(s->buf.get(), *n);
  }
  return s->h.hexDigest();
}

void hashAll(FileSystem& fs, std::stop_token st, std::vector<LocalFile>& files, int workers) {
  if (files.empty() || st.stop_requested()) return;
  Chan<size_t> queue;
  std::vector<std::jthread> threads;
  const int n = std::clamp<int>(workers, 1, static_cast<int>(std::min<size_t>(files.size(), 1024)));
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&] {
      // Each position reaches one worker only, so each record is written by
      // one thread and needs no lock.
      while (std::optional<size_t> at = queue.receive()) {
        if (Result<std::string> d = sha256File(fs, files[*at].abs)) files[*at].sha = std::move(*d);
      }
    });
  for (size_t i = 0; i < files.size(); ++i) {
    if (st.stop_requested() || !queue.send(st, i)) break;
  }
  queue.close();
}

}  // namespace qv
