#include "archive/tar_raw_name.h"

#include <cstdint>

namespace qv::archive {

namespace {

constexpr size_t kBlock = 512;
// Extension headers this long are left to libarchive (which has its own
// bounds): a name is never near it.
constexpr uint64_t kExtensionMax = 1 << 20;

std::string_view field(std::string_view h, size_t at, size_t len) {
  std::string_view f = h.substr(at, len);
  return f.substr(0, f.find('\0'));
}

// Octal digits (after spaces or zeros, up to a space or NUL), or the
// base-256 form with its top bit set.
std::optional<uint64_t> number(std::string_view f) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80) != 0) {
    uint64_t v = static_cast<unsigned char>(f[0]) & 0x7f;
    for (size_t i = 1; i < f.size(); ++i) {
      if (v >> 55) return std::nullopt;
      v = v << 8 | static_cast<unsigned char>(f[i]);
    }
    return v;
  }
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  uint64_t v = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(f[i] - '0');
  }
  if (i < f.size() && f[i] != ' ' && f[i] != '\0') return std::nullopt;
  return v;
}

bool checksumHolds(std::string_view h) {
  auto want = number(h.substr(148, 8));
  if (!want) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  return sum == *want;
}

// The value of the last "path" record ("<len> path=<value>\n").
std::optional<std::string> paxPath(std::string_view recs) {
  std::optional<std::string> path;
  while (!recs.empty()) {
    const size_t sp = recs.find(' ');
    if (sp == std::string_view::npos) return path;
    size_t n = 0;  // the record's length in decimal, counting itself
    for (char c : recs.substr(0, sp)) {
      if (c < '0' || c > '9' || n > recs.size()) return path;
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (n <= sp + 1 || n > recs.size() || recs[n - 1] != '\n') return path;
    const std::string_view rec = recs.substr(sp + 1, n - sp - 2);
    if (rec.starts_with("path=")) path = std::string(rec.substr(5));
    recs.remove_prefix(n);
  }
  return path;
}

}  // namespace

std::optional<std::string> rawTarName(std::string_view blocks) {
  std::optional<std::string> pax, gnu;
  for (;;) {
    if (blocks.size() < kBlock) return std::nullopt;
    const std::string_view h = blocks.substr(0, kBlock);
    if (!checksumHolds(h)) return std::nullopt;
    const char type = h[156];
    if (type == 'x' || type == 'L' || type == 'g' || type == 'K') {
      auto size = number(h.substr(124, 12));
      if (!size || *size > kExtensionMax) return std::nullopt;
      const size_t n = static_cast<size_t>(*size);
      const size_t padded = (n + kBlock - 1) / kBlock * kBlock;
      if (blocks.size() < kBlock + padded) return std::nullopt;
      const std::string_view body = blocks.substr(kBlock, n);
      if (type == 'x') {
        if (auto p = paxPath(body)) pax = std::move(p);
      } else if (type == 'L') {
        gnu = std::string(body.substr(0, body.find('\0')));
      }
      blocks.remove_prefix(kBlock + padded);
      continue;
    }
    if (pax) return pax;
    if (gnu) return gnu;
    std::string name(field(h, 0, 100));
    // POSIX ustar has a prefix field; the old GNU layout ("ustar  ") keeps
    // other things there.
    if (h.substr(257, 6) == std::string_view("ustar\0", 6)) {
      const std::string_view prefix = field(h, 345, 155);
      if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    return name;
  }
}

}  // namespace qv::archive
