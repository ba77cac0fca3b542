#include "local/write_verified.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/sha256.h"

namespace qv {
namespace {

constexpr size_t kChunk = 256 * 1024;

Status writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return err(sysError("write " + path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status makeFolders(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return err(sysError("mkdir " + dir, ENOTDIR));
  }
  if (auto s = makeFolders(parentOf(dir)); !s) return s;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return err(sysError("mkdir " + dir, errno));
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return err(sysError("mkdir " + dir, ENOTDIR));
  return {};
}

Status setTimes(const std::string& path, SysTime t) {
  auto ns = t.time_since_epoch().count();
  auto sec = ns / 1'000'000'000;
  auto rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(sec);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(rem);
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    return err(sysError("set times of " + path, errno));
  return {};
}

Result<Written> writeVerified(const std::string& path, const ByteSource& src,
                              std::optional<SysTime> mtime, const Expect* expect) {
  if (auto s = makeFolders(parentOf(path)); !s) return std::unexpected(s.error());
  const std::string tmp = path + kTmpSuffix;
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return err(sysError("open " + tmp, errno));

  thread_local std::unique_ptr<char[]> buf(new char[kChunk]);
  Sha256 hash;
  Written w;
  Status copied;
  for (;;) {
    Result<size_t> n = src(buf.get(), kChunk);
    if (!n) {
      copied = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    hash.update(buf.get(), *n);
    if (copied = writeAll(fd, buf.get(), *n, tmp); !copied) break;
    w.bytes += static_cast<int64_t>(*n);
  }
  (void)::close(fd);  // nothing was promised about durability; a close error changes nothing
  if (!copied) {
    (void)::unlink(tmp.c_str());
    return std::unexpected(copied.error());
  }
  w.sha256 = hash.hexDigest();
  if (expect && (w.bytes != expect->size || (expect->sha256 && *expect->sha256 != w.sha256))) {
    // Checked before the rename, so a download that does not verify never
    // replaces a file the user already has.
    (void)::unlink(tmp.c_str());
    return w;
  }
  if (mtime) (void)setTimes(tmp, *mtime);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return err(sysError("rename " + tmp, errno));
  w.placed = true;
  return w;
}

}  // namespace qv
