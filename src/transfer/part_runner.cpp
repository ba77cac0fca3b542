#include "transfer/part_runner.h"

#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>

#include "bridge/retry.h"
#include "core/mutex.h"
#include "engine/channel.h"

namespace qv {
namespace {

// The streams of a crew: a count of free ones, taken and given back.
class Streams {
 public:
  explicit Streams(int n) : free_(n) {}

  // Waits for a free stream and takes it; false when st was cancelled.
  bool take(const std::stop_token& st) {
    MutexLock lk(mu_);
    if (!freed_.wait(lk, st, [&]() REQUIRES(mu_) { return free_ > 0; })) return false;
    --free_;
    return true;
  }
  void give() {
    {
      MutexLock lk(mu_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  Mutex mu_;
  std::condition_variable_any freed_;
  int free_ GUARDED_BY(mu_);
};

// A worker's hold on a stream, for one attempt at a time.
class StreamHold final : public PartStream {
 public:
  explicit StreamHold(Streams& s) : s_(s) {}
  ~StreamHold() { release(); }
  StreamHold(const StreamHold&) = delete;
  StreamHold& operator=(const StreamHold&) = delete;

  bool acquire(const std::stop_token& st) {
    if (!held_) held_ = s_.take(st);
    return held_;
  }
  // Called by the attempt on its worker's thread, or by the worker.
  void release() override {
    if (held_) {
      held_ = false;
      s_.give();
    }
  }

 private:
  Streams& s_;
  bool held_ = false;
};

}  // namespace

int64_t PartRunner::run(const std::vector<int64_t>& pending, const PlainAttempt& attempt,
                        const std::function<void(int64_t)>& onDone,
                        const std::function<void(int64_t)>& onFailed) {
  return runCrew(
      partWorkers(workers_), pending,
      [&](int64_t i, char* buf, PartStream&) { return attempt(i, buf); }, onDone, onFailed);
}

int64_t PartRunner::run(const std::vector<int64_t>& pending, const Attempt& attempt,
                        const std::function<void(int64_t)>& onDone,
                        const std::function<void(int64_t)>& onFailed) {
  return runCrew(partThreads(workers_), pending, attempt, onDone, onFailed);
}

int64_t PartRunner::runCrew(int n, const std::vector<int64_t>& pending, const Attempt& attempt,
                            const std::function<void(int64_t)>& onDone,
                            const std::function<void(int64_t)>& onFailed) {
  if (pending.empty()) return 0;
  std::atomic<int64_t> failed{0};
  std::atomic<bool> local{false};
  Mutex mu;  // guards localError_ while the crew runs
  Chan<int64_t> queue;
  Streams streams(partWorkers(workers_));
  std::vector<std::jthread> crew;
  for (int k = 0; k < n; ++k) {
    try {
      crew.emplace_back([&] {
        std::unique_ptr<char[]> buf(new char[kBuffer]);
        StreamHold hold(streams);
        while (std::optional<int64_t> i = queue.receive(st_)) {
          // Not started (cancelled, or stopped by a local error while this
          // worker waited): the part is left as if never handed out. The
          // worker goes on taking parts, so that no offer waits for nobody.
          if (turn_ && !turn_(*i)) continue;
          if (!hold.acquire(st_) || local.load()) {
            hold.release();
            continue;
          }
          Status s = retry(
              st_, attemptsFor(RequestKind::part),
              [&]() -> Status {
                // A retry after the stream was let go asks for one again.
                if (!hold.acquire(st_)) return err(Error::cancelled());
                Status r = attempt(*i, buf.get(), hold);
                // Back-off waits hold no stream.
                hold.release();
                return r;
              },
              pause_);
          if (!s) {
            failed.fetch_add(1);
            if (s.error().kind() == ErrorKind::local) {
              MutexLock lk(mu);
              if (!localError_) localError_ = s.error();
              local.store(true);
            }
            if (onFailed) onFailed(*i);
          } else if (onDone) {
            onDone(*i);
          }
        }
      });
    } catch (const std::system_error&) {
      break;  // a smaller crew; at least one is needed
    }
  }
  if (crew.empty()) return static_cast<int64_t>(pending.size());
  for (int64_t i : pending) {
    if (st_.stop_requested() || local.load() || !queue.send(st_, i)) break;
  }
  queue.close();
  for (auto& t : crew) t.join();
  return failed.load();
}

}  // namespace qv
