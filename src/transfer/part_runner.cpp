#include "transfer/part_runner.h"

#include <memory>
#include <system_error>
#include <thread>

#include "bridge/retry.h"
#include "core/mutex.h"
#include "engine/channel.h"

namespace qv {

int64_t PartRunner::run(const std::vector<int64_t>& pending, const Attempt& attempt,
                        const std::function<void(int64_t)>& onDone,
                        const std::function<void(int64_t)>& onFailed) {
  if (pending.empty()) return 0;
  std::atomic<int64_t> failed{0};
  std::atomic<bool> local{false};
  Mutex mu;  // guards localError_ while the crew runs
  Chan<int64_t> queue;
  std::vector<std::jthread> crew;
  const int n = partWorkers(workers_);
  for (int k = 0; k < n; ++k) {
    try {
      crew.emplace_back([&] {
        std::unique_ptr<char[]> buf(new char[kBuffer]);
        while (std::optional<int64_t> i = queue.receive(st_)) {
          Status s = retry(
              st_, attemptsFor(RequestKind::part), [&] { return attempt(*i, buf.get()); }, pause_);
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
