#include "engine/pool.h"

#include <algorithm>
#include <thread>

#include "engine/channel.h"

namespace qv {

Status runPool(std::stop_token st, int workers, const std::vector<Job>& jobs, Pause& pause) {
  if (!jobs.empty() && !st.stop_requested()) {
    Chan<const Job*> queue;
    std::vector<std::jthread> threads;
    // With 8 workers asked for and 3 jobs, 3 threads start. The empty list is excluded above
    // because clamp needs an upper bound no lower than 1.
    const int n = std::clamp<int>(workers, 1, static_cast<int>(jobs.size()));
    threads.reserve(n);
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&] {
        while (std::optional<const Job*> job = queue.receive()) {
          if (!pause.waitOut(st)) return;  // cancelled during a pause: drop the job
          (void)(**job)();
        }
      });
    }
    for (const Job& job : jobs) {
      if (st.stop_requested() || !queue.send(st, &job)) break;
    }
    queue.close();
    // The jthreads join here, before the queue goes away.
  }
  if (st.stop_requested()) return err(Error::cancelled());
  return {};
}

}  // namespace qv
