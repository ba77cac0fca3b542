#pragma once
// The worker pool of push and pull: jobs (a batch, or one large file) run on
// a fixed number of workers, handed out in list order, never while the bridge
// has asked everybody to pause.
#include <functional>
#include <stop_token>
#include <vector>

#include "core/error.h"
#include "core/pause.h"

namespace qv {

// A unit of work. It reports its own failures (through the progress
// reporter); the pool ignores what it returns.
using Job = std::function<Status()>;

// Runs jobs on `workers` workers (at least 1) over an unbuffered hand-off
// queue: the k-th job is handed over before the (k+1)-th, at most `workers`
// run at a time. Before each job a worker waits out the pause-until time of
// `pause`. Once the token is cancelled no further job is handed out, and a
// worker waiting out a pause ends at once, dropping its job; running jobs
// finish on their own terms. Returns after every worker has ended: the
// cancellation error when the token was cancelled, else success.
Status runPool(std::stop_token st, int workers, const std::vector<Job>& jobs, Pause& pause);

}  // namespace qv
