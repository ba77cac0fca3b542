#pragma once
// The parts of one large file, the same for both directions: the layout of
// fixed-size parts, a crew of part workers fed one part at a time over a
// queue without a buffer (so at most that many parts are in flight), each
// part under retry, and the bytes an attempt counted taken back when it
// fails.
//
// Attempts that may let their stream go get a crew of two workers for
// every stream: a part's request waits for one of `partWorkers` streams,
// and an attempt that has only waiting left (its body sent, its answer
// awaited) lets its stream go. The next part's request then goes out on
// another warm connection meanwhile, instead of every stream idling a round
// trip between its parts.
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

// Workers (each with its own connection in flight) per large file whose
// attempts may let their stream go: two for each stream, so that a part
// awaiting its answer does not hold one.
inline int partThreads(int64_t workers) {
  return 2 * partWorkers(workers);
}

// The bytes of a large file a pull holds in memory, ahead of the digest and
// in flight (each part landing ahead waits there for its turn; see
// PrefixDigest): room for a part on every stream and as many again landed
// ahead while the part next in line is slow, and one more, so that more
// workers keep more parts in flight; never below 32 MiB and never above
// 256 MiB. A part waits to start until it would fit in that, so whole-part
// buffers, in flight and landed, come to at most this and one part more
// (parts are received whole up to 16 MiB): at most 272 MiB per file.
inline int64_t keepAheadFor(int64_t workers, int64_t partSize) {
  constexpr int64_t kFloor = 32 << 20, kCeiling = 256 << 20;
  const int64_t want =
      partSize > kCeiling ? kCeiling : (2 * int64_t{partWorkers(workers)} + 1) * partSize;
  return std::clamp<int64_t>(want, kFloor, kCeiling);
}

// The stream an attempt runs on. release() lets it go for the next part's
// request while this attempt only waits: after that the attempt must not
// start anything new on the network (a retry asks for a stream again).
// Idempotent; the runner lets go of it in any case when the attempt ends.
class PartStream {
 public:
  virtual void release() = 0;

 protected:
  ~PartStream() = default;
};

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

  // One attempt at part i, with the worker's buffer and its stream.
  using Attempt = std::function<Status(int64_t i, char* buf, PartStream& stream)>;
  // One that keeps its stream to the end: the crew has a worker per stream.
  using PlainAttempt = std::function<Status(int64_t i, char* buf)>;
  // Waits until part i may start (false: cancelled), before the part asks
  // for a stream: a wait for other parts to move on must not hold one, as
  // the part waited for may need one for its retry.
  using Turn = std::function<bool(int64_t i)>;

  PartRunner(std::stop_token st, Pause& pause, int64_t workers)
      : st_(std::move(st)), pause_(pause), workers_(workers) {}

  // Hands the pending parts, in order, to the crew and waits for it. Each
  // part runs under retry, with the attempts of a part (bridge/retry.h),
  // each attempt on a stream of its own (at most partWorkers at once);
  // onDone(i) follows each part that succeeded and onFailed(i) each that
  // failed for good (from the worker that ran it). Once the token is
  // cancelled no further part is started, nor once a part failed on a
  // local error (retry gives those up at once): a full disk fails every
  // part alike. A part taken by a worker but not started then is neither
  // done nor failed, as one never handed out. A worker that cannot be
  // started leaves a smaller crew; when none can, every pending part fails.
  // Returns the number of failed parts.
  int64_t run(const std::vector<int64_t>& pending, const Attempt& attempt,
              const std::function<void(int64_t)>& onDone = {},
              const std::function<void(int64_t)>& onFailed = {});
  int64_t run(const std::vector<int64_t>& pending, const PlainAttempt& attempt,
              const std::function<void(int64_t)>& onDone = {},
              const std::function<void(int64_t)>& onFailed = {});

  // The wait before a part's first attempt (none: parts start at once).
  void setTurn(Turn turn) { turn_ = std::move(turn); }

  // The first local error (ErrorKind::local) that failed a part in run(),
  // if any: the cause to tell the user once.
  const std::optional<Error>& localError() const { return localError_; }

 private:
  int64_t runCrew(int threads, const std::vector<int64_t>& pending, const Attempt& attempt,
                  const std::function<void(int64_t)>& onDone,
                  const std::function<void(int64_t)>& onFailed);

  std::stop_token st_;
  Pause& pause_;
  int64_t workers_;
  Turn turn_;
  std::optional<Error> localError_;  // written under run()'s lock, read after it
};

}  // namespace qv
