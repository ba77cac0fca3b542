#pragma once
// One batch of small files across its attempts, the same for both
// directions: the attempts run under retry, each file is counted done at most
// once however many attempts move it, and each file is reported failed at
// most once.
//
// When the last attempt fails, cancellation included, every file of the
// batch that was not reported yet is reported failed with the final error:
// a batch arrives whole or not at all, and an interrupted batch leaves no
// file unaccounted for in the run's tally. (Files an earlier attempt already
// put in place are reported all the same; the next run finds them there.)
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/pause.h"
#include "engine/progress.h"

namespace qv {

class BatchRunner {
 public:
  // paths: the name each file is reported under, in batch order.
  BatchRunner(std::stop_token st, Progress& rep, Pause& pause, std::vector<std::string> paths);

  // Runs attempt under retry, with the attempts of a batch (bridge/retry.h);
  // returns success or the final error.
  Status run(const std::function<Status()>& attempt);

  // Reports file i failed, once.
  void fail(size_t i, const Error& e);
  // Counts file i (bytes and one file), once across attempts.
  void done(size_t i, int64_t bytes);
  // Whether file i was reported failed (an attempt may fail a file alone
  // and go on with the rest).
  bool reported(size_t i) const { return reported_[i] != 0; }

  size_t size() const { return paths_.size(); }
  const std::string& path(size_t i) const { return paths_[i]; }

 private:
  std::stop_token st_;
  Progress& rep_;
  Pause& pause_;
  std::vector<std::string> paths_;
  // Per file. Only one thing of a batch runs at a time (an attempt, or the
  // producer of its body, which the attempt joins before it reads these),
  // so they need no lock.
  std::vector<char> counted_;
  std::vector<char> reported_;
};

}  // namespace qv
