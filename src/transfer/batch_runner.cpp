/*
 * Retries a batch's attempts while two independent flags per file keep repeats from being tallied
 * twice.
 */
#include "transfer/batch_runner.h"

#include "bridge/retry.h"

namespace qv {

// The flags are sized from the member paths_, declared before them, as the parameter is moved from
// by then.
BatchRunner::BatchRunner(std::stop_token st, Progress& rep, Pause& pause,
                         std::vector<std::string> paths)
    : st_(std::move(st)),
      rep_(rep),
      pause_(pause),
      paths_(std::move(paths)),
      counted_(paths_.size()),
      reported_(paths_.size()) {}

Status BatchRunner::run(const std::function<Status()>& attempt) {
  Status s = retry(st_, attemptsFor(RequestKind::batch), attempt, pause_);
  // Success can still leave files that an attempt failed singly.
  if (s) return s;
  for (size_t i = 0; i < paths_.size(); ++i) fail(i, s.error());
  return s;
}

void BatchRunner::fail(size_t i, const Error& e) {
  if (reported_[i]) return;
  reported_[i] = 1;
  rep_.fail(paths_[i], e);
}

void BatchRunner::done(size_t i, int64_t bytes) {
  if (counted_[i]) return;
  counted_[i] = 1;
  rep_.addBytes(bytes);
  rep_.fileDone();
}

}  // namespace qv
