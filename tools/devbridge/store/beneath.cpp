#include "devbridge/store/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace devbridge {

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Set once openat2 turned out to be missing or refused; the walk then goes
// element by element for the rest of the process.
std::atomic<bool> noOpenat2{false};

// Opens one element (no "/") beneath dir. O_PATH | O_NOFOLLOW | O_DIRECTORY
// on a symbolic link fails with ENOTDIR rather than opening the link.
std::expected<Fd, int> openElement(int dir, const std::string& el, bool create) {
  for (int tries = 0;; ++tries) {
    int fd = ::openat(dir, el.c_str(), kFolderFlags);
    if (fd >= 0) return Fd(fd);
    if (errno == EINTR) continue;
    if (errno != ENOENT || !create || tries > 0) return std::unexpected(errno);
    // Made here, or by someone else meanwhile: either way, open it again.
    if (::mkdirat(dir, el.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
  }
}

}  // namespace

std::expected<Fd, int> openFolderResolved(int dir, const char* rel) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = kFolderFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir, rel, &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno != EINTR) return std::unexpected(errno);
  }
#else
  (void)dir;
  (void)rel;
  return std::unexpected(ENOSYS);
#endif
}

std::expected<Fd, int> openFolderStepwise(int dir, std::string_view rel, bool create) {
  Fd cur;
  std::string el;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    el.assign(rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start));
    auto next = openElement(cur ? cur.get() : dir, el, create);
    if (!next) return next;
    cur = std::move(*next);
    if (slash == std::string_view::npos) return cur;
    start = slash + 1;
  }
}

std::expected<Fd, int> openFolderBeneath(int dir, std::string_view rel, bool create) {
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    const std::string z(rel);
    auto got = openFolderResolved(dir, z.c_str());
    if (got) return got;
    switch (got.error()) {
      case ENOSYS:  // not in this kernel
      case EPERM:   // refused by a seccomp filter
      case EINVAL:  // a resolve flag this kernel does not know
      case E2BIG:
        noOpenat2.store(true, std::memory_order_relaxed);
        break;
      case EAGAIN:  // a rename raced with the walk: the walk by elements has no such limit
        break;
      case ENOENT:
        if (create) break;  // the walk by elements makes the missing folders
        return got;
      default:  // ENOTDIR, ELOOP (a link), EXDEV (an escape), ...
        return std::unexpected(got.error() == ELOOP ? ENOTDIR : got.error());
    }
  }
  return openFolderStepwise(dir, rel, create);
}

}  // namespace devbridge
