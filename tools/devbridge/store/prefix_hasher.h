#pragma once
// Takes parts into the running digests of uploads (assembly.h), reading
// their bytes back from the data files, on a thread of its own: the part
// route hashes each part once, for the part's own check, and the second
// pass over its bytes (for the whole file's digest) runs beside the next
// parts' arrival rather than in complete.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "devbridge/store/assembly.h"
#include "platform/fs.h"

namespace devbridge {

// Takes into a's running digest every part it can (in place, next in line,
// held by no one), reading them from a's data file. closer: complete's own
// call on an upload it has closed. A part that cannot be read gives the
// running digest up; so does a stop.
void advance(qv::FileSystem& fs, Assembly& a, bool closer, std::stop_token stop = {});

class PrefixHasher {
 public:
  // aside: on a thread of its own; otherwise on the thread that kicks, at
  // once (the part's answer then waits for it).
  explicit PrefixHasher(qv::FileSystem& fs, bool aside = true) : fs_(fs), aside_(aside) {}
  PrefixHasher(const PrefixHasher&) = delete;
  PrefixHasher& operator=(const PrefixHasher&) = delete;

  // a may have parts to take in (Assembly::placed said so). The thread
  // starts with the first.
  void kick(std::shared_ptr<Assembly> a);

 private:
  void run(std::stop_token stop);

  qv::FileSystem& fs_;
  const bool aside_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<std::shared_ptr<Assembly>> queue_;  // guarded by mu_
  std::jthread thread_;                          // guarded by mu_; last: stops first
};

}  // namespace devbridge
