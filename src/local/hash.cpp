#include "local/hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "core/sha256.h"
#include "engine/channel.h"
#include "platform/fd.h"

namespace qv {
namespace {

constexpr size_t kChunk = 256 * 1024;

}  // namespace

Result<std::string> sha256File(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return err(sysError("open " + path, errno));
  // One hasher and one buffer per thread, reused: the hashing workers call
  // this for file after file, and setting them up afresh costs more than a
  // small file does.
  thread_local Sha256 h;
  thread_local std::unique_ptr<char[]> buf(new char[kChunk]);
  h.reset();
  for (;;) {
    const ssize_t n = ::read(f.get(), buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(sysError("read " + path, errno));
    }
    if (n == 0) break;
    h.update(buf.get(), static_cast<size_t>(n));
  }
  return h.hexDigest();
}

void hashAll(std::stop_token st, std::vector<LocalFile>& files, int workers) {
  if (files.empty() || st.stop_requested()) return;
  Chan<size_t> queue;
  std::vector<std::jthread> threads;
  const int n = std::clamp<int>(workers, 1, static_cast<int>(std::min<size_t>(files.size(), 1024)));
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&] {
      // Each position reaches one worker only, so each record is written by
      // one thread and needs no lock.
      while (std::optional<size_t> at = queue.receive()) {
        if (Result<std::string> d = sha256File(files[*at].abs)) files[*at].sha = std::move(*d);
      }
    });
  for (size_t i = 0; i < files.size(); ++i) {
    if (st.stop_requested() || !queue.send(st, i)) break;
  }
  queue.close();
}

}  // namespace qv
