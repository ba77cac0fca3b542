#pragma once
// The one road that push and pull both travel: options, client and share,
// the stream cap, the plan and its report, the dry-run listing, the jobs on
// the pool, the done report and the closing line. A Direction brings what
// differs: how the plan is made, which jobs it turns into, and the words.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/api/headers.h"
#include "bridge/api/records.h"
#include "bridge/api/routes.h"
#include "bridge/client.h"
#include "core/error.h"
#include "core/opts.h"
#include "engine/limiter.h"
#include "engine/pool.h"
#include "engine/progress.h"
#include "transfer/env.h"
#include "transfer/job_context.h"

namespace qv {

// The state of one run, shared by the skeleton and its direction.
struct Run {
  Run(std::stop_token s, TransferEnv& e, Opts o) : st(std::move(s)), env(e), opts(std::move(o)) {}

  std::stop_token st;
  TransferEnv& env;
  Opts opts;
  std::shared_ptr<Client> client;
  Share share;
  int64_t workers = 0;  // the option, capped by the bridge's streams
  Progress* rep = nullptr;
  Limiter* limiter = nullptr;  // none without --limit

  // What the jobs of this run work with.
  JobContext jobContext() const {
    return JobContext{st, *client, *rep, env.pause, env.fs, limiter, workers};
  }
};

// What a direction's plan came to.
struct Planned {
  int64_t files = 0;  // to move
  int64_t bytes = 0;  // their sizes
  json event;         // the "plan" event
  std::string line;   // the plan line, line end included
};

// The words of a direction's endings.
struct Wording {
  std::string_view nothing;  // "nothing to send; everything is already on the bridge"
  std::string_view verb;     // "sent"
  std::string_view rest;     // "send", as in "to send the rest"
};

class Direction {
 public:
  virtual ~Direction() = default;
  virtual std::string_view usage() const = 0;
  // The error when the share does not allow this direction.
  virtual std::optional<std::string> refusal(const Share& share) const = 0;
  // Indexes or compares; an error ends the run.
  virtual Result<Planned> plan(Run& run) = 0;
  // The dry-run listing: "<remote path> <size>" per file to move.
  virtual void list(Run& run) = 0;
  // The pool's jobs, batches of small files first, then one per large file.
  virtual std::vector<Job> jobs(Run& run) = 0;
  // The request that tells the bridge what the run moved.
  virtual api::Route doneRoute() const = 0;
  virtual Wording wording() const = 0;
};

Status runTransfer(std::stop_token st, const Args& args, TransferEnv& env, Direction& d);

// The pool's jobs from small and large items: the small ones grouped in
// order into batches bounded by the share's BatchBytes and BatchFiles, each
// a job of its own, then a job per large item.
template <class Small, class Large, class SizeOf, class BatchJob, class LargeJob>
std::vector<Job> makeJobs(const std::vector<Small>& small, const std::vector<Large>& large,
                          const Limits& limits, SizeOf sizeOf, BatchJob batchJob,
                          LargeJob largeJob);

}  // namespace qv

#include "transfer/batching.h"

template <class Small, class Large, class SizeOf, class BatchJob, class LargeJob>
std::vector<qv::Job> qv::makeJobs(const std::vector<Small>& small, const std::vector<Large>& large,
                                  const Limits& limits, SizeOf sizeOf, BatchJob batchJob,
                                  LargeJob largeJob) {
  auto batches = formBatches(small, limits.BatchBytes, limits.BatchFiles, sizeOf);
  std::vector<Job> jobs;
  jobs.reserve(batches.size() + large.size());
  for (auto& b : batches) jobs.push_back(batchJob(std::move(b)));
  for (const auto& l : large) jobs.push_back(largeJob(l));
  return jobs;
}
