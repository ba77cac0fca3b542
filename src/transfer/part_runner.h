#pragma once
// The parts of one large file, the same for both directions: the layout of
// fixed-size parts, a crew of part workers fed one part at a time over a
// queue without a buffer (so at most that many parts are in flight), each
// part under retry, and the bytes an attempt counted taken back when it
// fails.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/error.h"
#include "core/pause.h"
#include "engine/progress.h"

namespace qv {

// The most parts a large file may have. A part size absurdly small for the
// file would cost requests (and done-list entries) without end; a sound
// bridge is far from this.
inline constexpr int64_t kMaxParts = 10000000;

// Part i covers [i * partSize, min((i + 1) * partSize, size)).
struct PartLayout {
  int64_t size = 0;
  int64_t partSize = 0;
  int64_t count = 0;

  int64_t offset(int64_t i) const { return i * partSize; }
  int64_t length(int64_t i) const { return std::min(partSize, size - offset(i)); }
};

// ceil(size / partSize) parts (partSize > 0); a file of size 0 has none.
inline int64_t partCount(int64_t size, int64_t partSize) {
  return size / partSize + (size % partSize != 0 ? 1 : 0);
}

// Part workers per large file: half the streams, at least 2.
inline int partWorkers(int64_t workers) {
  const int64_t p = workers / 2;
  return static_cast<int>(p < 2 ? 2 : p);
}

// The bytes one attempt has counted in the progress reporter. Unless kept,
// they are taken back when the attempt ends, so the total shown never holds
// bytes that have to come again.
class CountedBytes {
 public:
  explicit CountedBytes(Progress& rep) : rep_(rep) {}
  ~CountedBytes() {
    if (!kept_) rep_.takeBack(n_.load());
  }
  CountedBytes(const CountedBytes&) = delete;
  CountedBytes& operator=(const CountedBytes&) = delete;

  void add(int64_t n) {
    n_.fetch_add(n);
    rep_.addBytes(n);
  }
  // The attempt's data starts over from its first byte.
  void restart() { rep_.takeBack(n_.exchange(0)); }
  // The attempt succeeded: its bytes stay counted.
  void keep() { kept_ = true; }

 private:
  Progress& rep_;
  std::atomic<int64_t> n_{0};
  bool kept_ = false;
};

class PartRunner {
 public:
  // The buffer each part worker owns, handed to every attempt it runs.
  static constexpr size_t kBuffer = 256 * 1024;

  // One attempt at part i, with the worker's buffer.
  using Attempt = std::function<Status(int64_t i, char* buf)>;

  PartRunner(std::stop_token st, Pause& pause, int64_t workers)
      : st_(std::move(st)), pause_(pause), workers_(workers) {}

  // Hands the pending parts, in order, to the crew and waits for it. Each
  // part runs under retry, with the attempts of a part (bridge/retry.h);
  // onDone(i) follows each part that succeeded and onFailed(i) each that
  // failed for good (from the worker that ran it). Once the token is
  // cancelled no further part is handed out, nor once a part failed on a
  // local error (retry gives those up at once): a full disk fails every
  // part alike. A worker that cannot be started leaves a smaller crew; when
  // none can, every pending part fails. Returns the number of failed parts.
  int64_t run(const std::vector<int64_t>& pending, const Attempt& attempt,
              const std::function<void(int64_t)>& onDone = {},
              const std::function<void(int64_t)>& onFailed = {});

  // The first local error (ErrorKind::local) that failed a part in run(),
  // if any: the cause to tell the user once.
  const std::optional<Error>& localError() const { return localError_; }

 private:
  std::stop_token st_;
  Pause& pause_;
  int64_t workers_;
  std::optional<Error> localError_;  // written under run()'s lock, read after it
};

}  // namespace qv
