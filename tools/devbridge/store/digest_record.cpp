#include "devbridge/store/digest_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "core/sha256.h"

namespace devbridge {

namespace {

constexpr const char* kAttr = "user.quorvel.sha256";

// Where a path's record file lives: "xx/<hash>" by the SHA-256 of the path,
// so any path makes a plain short name.
std::string recordName(std::string_view path) {
  std::string h = qv::sha256Hex(path);
  return h.substr(0, 2) + "/" + h;
}

bool notSupported(int e) {
  return e == ENOTSUP || e == EOPNOTSUPP;
}

}  // namespace

std::string recordText(std::string_view sha, Stamp s) {
  return fmt::format("{} {} {}\n", sha, s.size, s.mtimeNs);
}

std::optional<std::string> parseRecord(std::string_view text, Stamp s) {
  // Blank-separated words; what follows the third is not looked at.
  std::string_view words[3];
  for (auto& w : words) {
    const size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return std::nullopt;
    text.remove_prefix(b);
    const size_t e = std::min(text.find_first_of(" \t\r\n"), text.size());
    w = text.substr(0, e);
    text.remove_prefix(e);
  }
  auto number = [](std::string_view w, int64_t& v) {
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    return ec == std::errc() && p == w.data() + w.size();
  };
  int64_t size = -1, ns = -1;
  if (!number(words[1], size) || !number(words[2], ns)) return std::nullopt;
  if (size != s.size || ns != s.mtimeNs || !qv::isLowerHexDigest(words[0])) return std::nullopt;
  return std::string(words[0]);
}

bool DigestAttrs::put(int fd, std::string_view sha, Stamp s) {
  if (!on()) return false;
  const std::string text = recordText(sha, s);
  if (::fsetxattr(fd, kAttr, text.data(), text.size(), 0) == 0) return true;
  if (notSupported(errno)) on_.store(false, std::memory_order_relaxed);
  return false;
}

std::optional<std::string> DigestAttrs::get(int fd, Stamp s) {
  if (!on()) return std::nullopt;
  char buf[160];
  const ssize_t n = ::fgetxattr(fd, kAttr, buf, sizeof buf);
  if (n < 0) {
    if (notSupported(errno)) on_.store(false, std::memory_order_relaxed);
    return std::nullopt;
  }
  return parseRecord(std::string_view(buf, static_cast<size_t>(n)), s);
}

void putRecordFile(int metaDir, std::string_view path, std::string_view sha, Stamp s) {
  if (metaDir < 0) return;
  const std::string name = recordName(path);
  // The temp name is per thread: two requests may record the same path.
  const std::string tmp =
      fmt::format("{}.{}.tmp", name, std::hash<std::thread::id>{}(std::this_thread::get_id()));
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd = ::openat(metaDir, tmp.c_str(), kFlags, 0644);
  if (fd < 0 && errno == ENOENT) {
    ::mkdirat(metaDir, name.substr(0, 2).c_str(), 0755);
    fd = ::openat(metaDir, tmp.c_str(), kFlags, 0644);
  }
  if (fd < 0) return;
  const std::string text = recordText(sha, s);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok || ::renameat(metaDir, tmp.c_str(), metaDir, name.c_str()) != 0)
    ::unlinkat(metaDir, tmp.c_str(), 0);
}

std::optional<std::string> getRecordFile(int metaDir, std::string_view path, Stamp s) {
  if (metaDir < 0) return std::nullopt;
  const int fd = ::openat(metaDir, recordName(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parseRecord(std::string_view(buf, static_cast<size_t>(n)), s);
}

}  // namespace devbridge
