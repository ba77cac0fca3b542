#include "devbridge/faults.h"

#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace devbridge {

const std::vector<std::string>& hostileNames() {
  static const std::vector<std::string> names = {"../evil", "a/../../evil", "/abs", "C:/evil",
                                                 "c:evil"};
  return names;
}

void Faults::add(Pending p) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(p));
}

void Faults::failNext(std::string route, int count, int status, int retryAfterSec) {
  add({.kind = fault::kStatus,
       .route = std::move(route),
       .remaining = count,
       .status = status,
       .retryAfter = retryAfterSec});
}

void Faults::dropAfter(std::string route, int64_t afterBytes, int count) {
  add({.kind = fault::kDrop, .route = std::move(route), .remaining = count, .bytes = afterBytes});
}

void Faults::slowFirstByte(std::string route, std::chrono::milliseconds delay, int count) {
  add({.kind = fault::kSlow, .route = std::move(route), .remaining = count, .delay = delay});
}

void Faults::cutRequest(std::string route, int64_t afterBytes, int count) {
  add({.kind = fault::kCut, .route = std::move(route), .remaining = count, .bytes = afterBytes});
}

void Faults::stallAnswer(std::string route, std::chrono::milliseconds hold, int count) {
  add({.kind = fault::kStall, .route = std::move(route), .remaining = count, .delay = hold});
}

void Faults::corruptStream(std::string route, int64_t offset, int count) {
  add({.kind = fault::kCorrupt, .route = std::move(route), .remaining = count, .bytes = offset});
}

void Faults::omitFile(std::string route, int count) {
  add({.kind = fault::kOmitFile, .route = std::move(route), .remaining = count});
}

void Faults::wrongDigest(std::string route, int count) {
  add({.kind = fault::kWrongDigest, .route = std::move(route), .remaining = count});
}

void Faults::upperDigest(int count) {
  add({.kind = fault::kUpperDigest, .route = "upload/batch", .remaining = count});
}

void Faults::ignoreRange(int count) {
  add({.kind = fault::kNoRange, .route = "download", .remaining = count});
}

void Faults::hostileManifest(int count) {
  add({.kind = fault::kHostileManifest, .route = "manifest", .remaining = count});
}

void Faults::clear() {
  std::lock_guard lock(mu_);
  pending_.clear();
}

int64_t Faults::fired(std::string_view kind, std::string_view route) const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& [key, v] : fired_) {
    if (key.first == kind && (route.empty() || key.second == route)) n += v;
  }
  return n;
}

void Faults::count(std::string_view kind, std::string_view route) {
  std::lock_guard lock(mu_);
  ++fired_[{std::string(kind), std::string(route)}];
}

std::optional<Faults::Pending> Faults::takeLocked(std::string_view kind, std::string_view route) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->kind != kind || (it->route != "*" && it->route != route)) continue;
    Pending p = *it;
    if (it->remaining > 0 && --it->remaining == 0) pending_.erase(it);
    return p;
  }
  return std::nullopt;
}

std::optional<Faults::StatusFault> Faults::takeStatus(std::string_view route) {
  std::lock_guard lock(mu_);
  auto p = takeLocked(fault::kStatus, route);
  if (!p) return std::nullopt;
  ++fired_[{fault::kStatus, std::string(route)}];
  return StatusFault{p->status, p->retryAfter};
}

std::optional<int64_t> Faults::takeDrop(std::string_view route) {
  std::lock_guard lock(mu_);
  auto p = takeLocked(fault::kDrop, route);
  if (!p) return std::nullopt;
  return p->bytes;  // counted when the cut happens
}

std::optional<std::chrono::milliseconds> Faults::takeSlow(std::string_view route) {
  std::lock_guard lock(mu_);
  auto p = takeLocked(fault::kSlow, route);
  if (!p) return std::nullopt;
  ++fired_[{fault::kSlow, std::string(route)}];
  return p->delay;
}

std::optional<int64_t> Faults::takeCut(std::string_view route) {
  std::lock_guard lock(mu_);
  auto p = takeLocked(fault::kCut, route);
  if (!p) return std::nullopt;
  return p->bytes;  // counted when the connection is broken
}

std::optional<std::chrono::milliseconds> Faults::takeStall(std::string_view route) {
  std::lock_guard lock(mu_);
  auto p = takeLocked(fault::kStall, route);
  if (!p) return std::nullopt;
  ++fired_[{fault::kStall, std::string(route)}];
  return p->delay;
}

qv::ByteSink Faults::damageStream(std::string_view route, qv::ByteSink out) {
  std::optional<Pending> p;
  {
    std::lock_guard lock(mu_);
    p = takeLocked(fault::kCorrupt, route);
  }
  if (!p) return out;
  auto passed = std::make_shared<int64_t>(0);
  return [this, out = std::move(out), at = p->bytes, passed, r = std::string(route)](
             const char* d, size_t n) -> qv::Status {
    const int64_t from = *passed;
    *passed += static_cast<int64_t>(n);
    if (at < from || at >= *passed) return out(d, n);
    std::string copy(d, n);
    copy[static_cast<size_t>(at - from)] ^= 0x10;
    count(fault::kCorrupt, r);
    return out(copy.data(), copy.size());
  };
}

int Faults::damageRange(std::string_view route, int fd, int64_t& offset, int64_t length) {
  if (length <= 0 || !take(fault::kWrongDigest, route)) return fd;
  const int copy = ::memfd_create("devbridge-damaged-range", MFD_CLOEXEC);
  if (copy < 0) return fd;
  std::vector<char> buf(256 * 1024);
  int64_t done = 0;
  while (done < length) {
    const auto want = static_cast<size_t>(std::min<int64_t>(length - done, buf.size()));
    const ssize_t r = ::pread(fd, buf.data(), want, static_cast<off_t>(offset + done));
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
  offset = 0;
  count(fault::kWrongDigest, route);
  return copy;
}

bool Faults::take(std::string_view kind, std::string_view route) {
  std::lock_guard lock(mu_);
  return takeLocked(kind, route).has_value();
}

namespace {

std::vector<std::string_view> splitColon(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(':', start);
    out.push_back(
        s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) return out;
    start = c + 1;
  }
}

bool toInt(std::string_view s, int64_t& v) {
  if (s == "*") {
    v = -1;
    return true;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

qv::Status Faults::addSpec(std::string_view spec) {
  auto f = splitColon(spec);
  auto bad = [&]() { return qv::errf("bad fault \"{}\"", std::string(spec)); };
  auto num = [&](size_t i, int64_t def) -> std::optional<int64_t> {
    if (i >= f.size()) return def;
    int64_t v = 0;
    if (!toInt(f[i], v)) return std::nullopt;
    return v;
  };
  std::string kind(f[0]);
  if (kind == fault::kStatus) {
    if (f.size() < 4 || f.size() > 5) return bad();
    auto count = num(2, 1), code = num(3, 503), retry = num(4, -1);
    if (!count || !code || !retry || *code < 100 || *code > 599) return bad();
    failNext(std::string(f[1]), static_cast<int>(*count), static_cast<int>(*code),
             static_cast<int>(*retry));
  } else if (kind == fault::kDrop) {
    if (f.size() < 3 || f.size() > 4) return bad();
    auto bytes = num(2, 0), count = num(3, 1);
    if (!bytes || !count || *bytes < 0) return bad();
    dropAfter(std::string(f[1]), *bytes, static_cast<int>(*count));
  } else if (kind == fault::kSlow) {
    if (f.size() < 3 || f.size() > 4) return bad();
    auto ms = num(2, 0), count = num(3, 1);
    if (!ms || !count || *ms < 0) return bad();
    slowFirstByte(std::string(f[1]), std::chrono::milliseconds(*ms), static_cast<int>(*count));
  } else if (kind == fault::kCut || kind == fault::kStall) {
    if (f.size() < 3 || f.size() > 4) return bad();
    auto v = num(2, 0), count = num(3, 1);
    if (!v || !count || *v < 0) return bad();
    if (kind == fault::kCut) {
      cutRequest(std::string(f[1]), *v, static_cast<int>(*count));
    } else {
      stallAnswer(std::string(f[1]), std::chrono::milliseconds(*v), static_cast<int>(*count));
    }
  } else if (kind == fault::kCorrupt) {
    if (f.size() < 3 || f.size() > 4 || (f[1] != "download/batch" && f[1] != "upload/batch"))
      return bad();
    auto offset = num(2, 0), count = num(3, 1);
    if (!offset || !count || *offset < 0) return bad();
    corruptStream(std::string(f[1]), *offset, static_cast<int>(*count));
  } else if (kind == fault::kOmitFile) {
    if (f.size() < 2 || f.size() > 3) return bad();
    auto count = num(2, 1);
    if (!count || (f[1] != "upload/batch" && f[1] != "download/batch")) return bad();
    omitFile(std::string(f[1]), static_cast<int>(*count));
  } else if (kind == fault::kWrongDigest) {
    if (f.size() < 2 || f.size() > 3) return bad();
    auto count = num(2, 1);
    if (!count || (f[1] != "upload/batch" && f[1] != "download/batch" && f[1] != "upload/part" &&
                   f[1] != "download"))
      return bad();
    wrongDigest(std::string(f[1]), static_cast<int>(*count));
  } else if (kind == fault::kUpperDigest || kind == fault::kNoRange ||
             kind == fault::kHostileManifest) {
    if (f.size() > 2) return bad();
    auto count = num(1, 1);
    if (!count) return bad();
    int c = static_cast<int>(*count);
    if (kind == fault::kUpperDigest) {
      upperDigest(c);
    } else if (kind == fault::kNoRange) {
      ignoreRange(c);
    } else {
      hostileManifest(c);
    }
  } else {
    return bad();
  }
  return {};
}

}  // namespace devbridge
