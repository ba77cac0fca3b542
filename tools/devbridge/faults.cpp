/*
 * Keeps a list of requested faults and hands them out to requests as they match. The methods that
 * ask for a fault build a Pending entry and pass it to add; a request later claims one through a
 * take method, all of which go through takeLocked, and the firing is added to a separate tally
 * that fired reads. One mutex guards both list and tally, since requests and tests may touch them
 * from different threads. Some faults are counted when claimed, others only when they act, so a
 * claimed fault can leave the tally unchanged.
 */
#include "devbridge/faults.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace devbridge {

const std::vector<std::string>& hostileNames() {
  // Covers climbing out with "..", at the start and from inside a directory, an absolute path,
  // drive letters with and without a slash, and a network share.
  static const std::vector<std::string> names = {"../evil", "a/../../evil", "/abs",
                                                 "C:/evil", "c:evil",       "//srv/share/b.txt"};
  return names;
}

void Faults::add(Pending p) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(p));
}

void Faults::failNext(RouteSel route, int count, int status, int retryAfterSec) {
  add({.kind = fault::kStatus,
       .route = route,
       .remaining = count,
       .status = status,
       .retryAfter = retryAfterSec});
}

void Faults::dropAfter(RouteSel route, int64_t afterBytes, int count) {
  add({.kind = fault::kDrop, .route = route, .remaining = count, .bytes = afterBytes});
}

void Faults::slowFirstByte(RouteSel route, std::chrono::milliseconds delay, int count) {
  add({.kind = fault::kSlow, .route = route, .remaining = count, .delay = delay});
}

void Faults::cutRequest(RouteSel route, int64_t afterBytes, int count) {
  add({.kind = fault::kCut, .route = route, .remaining = count, .bytes = afterBytes});
}

void Faults::stallAnswer(RouteSel route, std::chrono::milliseconds hold, int count) {
  add({.kind = fault::kStall, .route = route, .remaining = count, .delay = hold});
}

void Faults::corruptStream(RouteSel route, int64_t offset, int count) {
  add({.kind = fault::kCorrupt, .route = route, .remaining = count, .bytes = offset});
}

void Faults::omitFile(RouteSel route, int count) {
  add({.kind = fault::kOmitFile, .route = route, .remaining = count});
}

void Faults::wrongDigest(RouteSel route, int count) {
  add({.kind = fault::kWrongDigest, .route = route, .remaining = count});
}

void Faults::upperDigest(int count) {
  add({.kind = fault::kUpperDigest, .route = Route::UploadBatch, .remaining = count});
}

void Faults::ignoreRange(int count) {
  add({.kind = fault::kNoRange, .route = Route::Download, .remaining = count});
}

void Faults::hostileManifest(int count) {
  add({.kind = fault::kHostileManifest, .route = Route::Manifest, .remaining = count});
}

// A sink already returned by damageStream holds its own offset and still flips its byte.
void Faults::clear() {
  std::lock_guard lock(mu_);
  pending_.clear();
}

int64_t Faults::fired(std::string_view kind, RouteSel route) const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& [key, v] : fired_) {
    // Without a route the counts of all routes under this kind are summed.
    if (key.first == kind && (!route || key.second == *route)) n += v;
  }
  return n;
}

// Takes mu_ itself, so it must not be called with the lock held: the mutex is not recursive.
void Faults::count(std::string_view kind, Route route) {
  std::lock_guard lock(mu_);
  ++fired_[{std::string(kind), route}];
}

// The caller must hold mu_. Entries are tried in the order they were added, so an earlier entry
// for any route wins over a later one for this route.
std::optional<Faults::Pending> Faults::takeLocked(std::string_view kind, Route route) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->kind != kind || (it->route && *it->route != route)) continue;
    // Copied first, because the erase below destroys the entry. With a count of 2, the first take
    // leaves 1 and the second removes it; a negative count is never lowered.
    Pending p = *it;
    if (it->remaining > 0 && --it->remaining == 0) pending_.erase(it);
    return p;
  }
  return std::nullopt;
}

std::optional<Faults::StatusFault> Faults::takeStatus(Route route) {
  std::lock_guard lock(mu_);
  auto p = takeLocked(fault::kStatus, route);
  if (!p) return std::nullopt;
  // Incremented directly, as count() would lock mu_ a second time.
  ++fired_[{fault::kStatus, route}];
  return StatusFault{p->status, p->retryAfter};
}

std::optional<int64_t> Faults::takeDrop(Route route) {
  std::lock_guard lock(mu_);
  auto p = takeLocked(fault::kDrop, route);
  if (!p) return std::nullopt;
  return p->bytes;  // counted when the cut happens
}

std::optional<std::chrono::milliseconds> Faults::takeSlow(Route route) {
  std::lock_guard lock(mu_);
  auto p = takeLocked(fault::kSlow, route);
  if (!p) return std::nullopt;
  ++fired_[{fault::kSlow, route}];
  return p->delay;
}

std::optional<int64_t> Faults::takeCut(Route route) {
  std::lock_guard lock(mu_);
  auto p = takeLocked(fault::kCut, route);
  if (!p) return std::nullopt;
  return p->bytes;  // counted when the connection is broken
}

std::optional<std::chrono::milliseconds> Faults::takeStall(Route route) {
  std::lock_guard lock(mu_);
  auto p = takeLocked(fault::kStall, route);
  if (!p) return std::nullopt;
  ++fired_[{fault::kStall, route}];
  return p->delay;
}

qv::ByteSink Faults::damageStream(Route route, qv::ByteSink out) {
  std::optional<Pending> p;
  {
    std::lock_guard lock(mu_);
    p = takeLocked(fault::kCorrupt, route);
  }
  if (!p) return out;
  // The position lives on the heap because the lambda is not mutable and must carry it from one
  // call to the next.
  auto passed = std::make_shared<int64_t>(0);
  // The sink keeps a pointer to this object, which must outlive it.
  return [this, out = std::move(out), at = p->bytes, passed, route](const char* d,
                                                                    size_t n) -> qv::Status {
    const int64_t from = *passed;
    *passed += static_cast<int64_t>(n);
    // With offset 10 and pieces of 8 bytes, the first covers 0 to 7 and passes as it is; the
    // second covers 8 to 15, and its byte 2 is flipped in a copy, since the input is const.
    if (at < from || at >= *passed) return out(d, n);
    std::string copy(d, n);
    copy[static_cast<size_t>(at - from)] ^= 0x10;
    count(fault::kCorrupt, route);
    return out(copy.data(), copy.size());
  };
}

int Faults::damageRange(Route route, int fd, int64_t& offset, int64_t length) {
  // Length is tested first, so an empty range does not use up a fault.
  if (length <= 0 || !take(fault::kWrongDigest, route)) return fd;
  const int copy = ::memfd_create("devbridge-damaged-range", MFD_CLOEXEC);
  if (copy < 0) return fd;
  std::vector<char> buf(256 * 1024);
  int64_t done = 0;
  while (done < length) {
    const auto want = static_cast<size_t>(std::min<int64_t>(length - done, buf.size()));
    const ssize_t r = ::pread(fd, buf.data(), want, static_cast<off_t>(offset + done));
    // A file that ends before the range does also lands here; fd and offset are still unchanged,
    // so the caller can go on with them.
    if (r <= 0 || ::pwrite(copy, buf.data(), static_cast<size_t>(r), done) != r) {
      ::close(copy);
      return fd;
    }
    done += r;
  }
  char c = 0;
  const off_t mid = static_cast<off_t>(length / 2);
  if (::pread(copy, &c, 1, mid) != 1) {
    ::close(copy);
    return fd;
  }
  c = static_cast<char>(c ^ 0x10);
  if (::pwrite(copy, &c, 1, mid) != 1) {
    ::close(copy);
    return fd;
  }
  ::close(fd);
  // The copy starts at the range's first byte: for offset 5000 and length 1000, the changed byte
  // 500 of the copy stands for byte 5500 of the file.
  offset = 0;
  count(fault::kWrongDigest, route);
  return copy;
}

// Consumes a use without counting it; damageRange, for one, calls count only once its copy is
// complete.
bool Faults::take(std::string_view kind, Route route) {
  std::lock_guard lock(mu_);
  return takeLocked(kind, route).has_value();
}

}  // namespace devbridge
