#pragma once
// The retry policy of transfer requests: how many attempts each kind of
// request gets, repeating an operation with a doubling back-off, giving up
// at once on answers that repeating cannot mend, and waiting out a busy
// bridge (503) without using up an attempt.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "core/error.h"
#include "core/pause.h"

namespace qv {

// The longest wait a busy bridge can ask for. A longer "Retry-After" (a
// broken or hostile bridge can name 2^63 s) waits this long: the wait stays
// a positive duration that any clock can add to its time without overflow,
// and an hour is beyond what a real bridge asks.
inline constexpr std::chrono::seconds kMaxRetryAfter{3600};

// The requests that run under retry.
enum class RequestKind {
  batch,           // one batch of small files, either way
  part,            // one part of a large file, either way
  uploadInit,      // the opening of a large file's upload
  uploadComplete,  // the closing of a large file's upload
};

// How many attempts each kind gets: the one place these counts are set.
struct RequestAttempts {
  RequestKind kind;
  int attempts;
};
inline constexpr RequestAttempts kRequestAttempts[] = {
    {RequestKind::batch, 5},
    {RequestKind::part, 6},
    {RequestKind::uploadInit, 5},
    {RequestKind::uploadComplete, 5},
};

// The attempts of kind, from kRequestAttempts. A kind missing from the
// table does not compile.
consteval int attemptsFor(RequestKind kind) {
  for (const RequestAttempts& r : kRequestAttempts)
    if (r.kind == kind) return r.attempts;
  throw "a request kind without a row in kRequestAttempts";
}

// The wait a "Retry-After" value asks for: a decimal number of seconds with
// an optional sign, cut to kMaxRetryAfter (however many digits it has). An
// empty, negative or non-numeric value (an HTTP date among them) gives 0.
std::chrono::seconds parseRetryAfter(std::string_view v);

// Runs op up to `attempts` times (at least once). The operation is called
// again from its beginning every time, so it must build what it sends afresh.
//
// - Success: returns success at once.
// - A bridge answer (or an error wrapping one) of 400, 401, 403, 404 or 507,
//   or a local error (ErrorKind::local, a refusal of the file system):
//   returned at once, no wait.
// - 503: busy() with the answer's Retry (3 s when 0 or less, at most
//   kMaxRetryAfter), then that wait; the attempt is not counted.
// - Anything else: a back-off of 1, 2, 4, 8, 16, 30, 30... s after the 1st,
//   2nd, 3rd... failure, also after the last one; then the last error.
// - Cancellation, before an attempt or during any wait: the cancellation
//   error, without calling op again.
//
// The waits and the busy pause go through `pause` and its clock.
Status retry(std::stop_token st, int attempts, const std::function<Status()>& op, Pause& pause);

}  // namespace qv
