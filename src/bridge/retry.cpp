#include "bridge/retry.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>

namespace qv {
namespace {

using std::chrono::seconds;

bool isFinalStatus(int64_t s) {
  return s == 400 || s == 401 || s == 403 || s == 404 || s == 507;
}

// 2^i seconds, at most 30 s.
seconds backoff(int i) {
  return i >= 5 ? seconds(30) : seconds(1LL << i);
}

}  // namespace

std::chrono::seconds parseRetryAfter(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return seconds(0);
  if (negative) return seconds(0);
  // Digits only: the one failure left is a number too large for 64 bits.
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || n > static_cast<uint64_t>(kMaxRetryAfter.count())) return kMaxRetryAfter;
  return seconds(static_cast<int64_t>(n));
}

Status retry(std::stop_token st, int attempts, const std::function<Status()>& op, Pause& pause) {
  attempts = std::max(attempts, 1);
  Status last;
  int i = 0;
  while (i < attempts) {
    if (st.stop_requested()) return err(Error::cancelled());
    last = op();
    if (last) return last;
    // The disk does not change its mind in a few seconds: a full or
    // read-only disk, a name too long, a link on the way end at once.
    if (last.error().kind() == ErrorKind::local) return last;
    if (const ApiError* a = last.error().apiError()) {
      if (isFinalStatus(a->Status)) return last;
      if (a->Status == 503) {
        // Cut before any conversion to finer ticks: seconds near 2^63 would
        // overflow into a negative wait.
        const seconds wait =
            a->Retry > seconds::zero() ? std::min(a->Retry, kMaxRetryAfter) : seconds(3);
        pause.busy(wait);
        if (!pause.clock().sleepFor(st, wait)) return err(Error::cancelled());
        continue;  // same attempt index: a busy bridge does not use up attempts
      }
    }
    if (!pause.clock().sleepFor(st, backoff(i))) return err(Error::cancelled());
    ++i;
  }
  return last;
}

}  // namespace qv
