// Folders and what lies beneath them, by descriptor: openat and its kin
// relative to an open folder, so that a path is resolved once and no name
// given later passes through a symbolic link.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>  // renameat2
#include <expected>
#include <string_view>

#include "platform/fs_linux.h"

namespace qv::posix {
namespace {

constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Set once openat2 turned out to be missing or refused; the walk then goes
// element by element for the rest of the process.
std::atomic<bool> noOpenat2{false};

// One element: a name with no "/" that is not "", "." or "..".
bool isElement(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos;
}

bool isRelPath(std::string_view rel) {
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    if (!isElement(rel.substr(start, slash == rel.npos ? rel.npos : slash - start))) return false;
    if (slash == rel.npos) return true;
    start = slash + 1;
  }
}

// Opens one element beneath dir. O_PATH | O_NOFOLLOW | O_DIRECTORY on a
// symbolic link fails with ENOTDIR rather than opening the link.
std::expected<Fd, int> openElement(int dir, const std::string& el, bool create) {
  for (int tries = 0;; ++tries) {
    const int fd = ::openat(dir, el.c_str(), kStepFlags);
    if (fd >= 0) return Fd(fd);
    if (errno == EINTR) continue;
    if (errno != ENOENT || !create || tries > 0) return std::unexpected(errno);
    // Made here, or by someone else meanwhile: either way, open it again.
    if (::mkdirat(dir, el.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
  }
}

std::expected<Fd, int> openStepwise(int dir, std::string_view rel, bool create) {
  Fd cur;
  std::string el;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    el.assign(rel.substr(start, slash == rel.npos ? rel.npos : slash - start));
    auto next = openElement(cur ? cur.get() : dir, el, create);
    if (!next) return next;
    cur = std::move(*next);
    if (slash == rel.npos) return cur;
    start = slash + 1;
  }
}

std::expected<Fd, int> openResolved(int dir, const std::string& rel) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = kStepFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno != EINTR) return std::unexpected(errno);
  }
#else
  (void)dir;
  (void)rel;
  return std::unexpected(ENOSYS);
#endif
}

// The single call where the kernel has it, else the walk by elements.
std::expected<Fd, int> openBeneath(int dir, const std::string& rel, bool create) {
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    auto got = openResolved(dir, rel);
    if (got) return got;
    switch (got.error()) {
      case ENOSYS:  // not in this kernel
      case EPERM:   // refused by a seccomp filter
      case EINVAL:  // a resolve flag this kernel does not know
      case E2BIG:
        noOpenat2.store(true, std::memory_order_relaxed);
        break;
      case EAGAIN:  // a rename raced with the lookup: the walk by elements has no such limit
        break;
      case ENOENT:
        if (create) break;  // the walk by elements makes the missing folders
        return got;
      default:  // ENOTDIR, ELOOP (a link), EXDEV (an escape), ...
        return std::unexpected(got.error() == ELOOP ? ENOTDIR : got.error());
    }
  }
  return openStepwise(dir, rel, create);
}

bool isReadMode(OpenMode m) {
  return m == OpenMode::read || m == OpenMode::readNoFollow || m == OpenMode::readRegular;
}

// Opens the file rel beneath dir with flags (O_NOFOLLOW among them): one
// openat2 call that refuses every link on the way, where the kernel has it;
// else the walk by elements to rel's folder and an openat of the name.
std::expected<Fd, int> openFileBeneath(int dir, const std::string& rel, int flags) {
#ifdef SYS_openat2
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return Fd(static_cast<int>(fd));
      if (errno == EINTR) continue;
      switch (errno) {
        case ENOSYS:
        case EPERM:
        case EINVAL:
        case E2BIG:
          noOpenat2.store(true, std::memory_order_relaxed);
          break;
        case EAGAIN:
          break;
        default:  // ELOOP (a link), ENOTDIR, ENOENT, EXDEV, EACCES, ...
          return std::unexpected(errno);
      }
      break;
    }
  }
#endif
  const size_t slash = rel.rfind('/');
  Fd held;
  if (slash != std::string::npos) {
    auto d = openStepwise(dir, std::string_view(rel).substr(0, slash), false);
    if (!d) return std::unexpected(d.error());
    held = std::move(*d);
  }
  const char* name = rel.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  for (;;) {
    const int fd = ::openat(held ? held.get() : dir, name, flags);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

FileType typeOf(unsigned char d) {
  switch (d) {
    case DT_REG:
      return FileType::regular;
    case DT_DIR:
      return FileType::folder;
    case DT_LNK:
      return FileType::link;
    default:
      return FileType::other;
  }
}

class PosixFolder final : public Folder {
 public:
  PosixFolder(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<std::vector<DirEntry>> list() override {
    // A descriptor of its own for each listing: the folder's may be O_PATH,
    // and a shared one would share its position between listings.
    int fd;
    while ((fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
      if (errno != EINTR) return err(sysError("open " + path_, errno));
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
      const int e = errno;
      ::close(fd);
      return err(sysError("open " + path_, e));
    }
    std::vector<DirEntry> out;
    int e = 0;
    for (;;) {
      errno = 0;
      const struct dirent* de = ::readdir(d);
      if (!de) {
        e = errno;
        break;
      }
      const char* n = de->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      FileType t = typeOf(de->d_type);
      if (de->d_type == DT_UNKNOWN) {
        // Some file systems do not fill in the type: ask, without following.
        struct stat st {};
        if (::fstatat(fd_.get(), n, &st, AT_SYMLINK_NOFOLLOW) == 0) t = infoOf(st).type;
      }
      out.push_back({n, t});
    }
    ::closedir(d);
    if (e != 0) return err(sysError("readdirent " + path_, e));
    return out;
  }

  Result<FileInfo> stat(const std::string& name) override {
    if (!isElement(name)) return err(sysError("stat " + below(name), EINVAL));
    struct stat st {};
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return err(sysError("stat " + below(name), errno));
    return infoOf(st);
  }

  Result<std::unique_ptr<Folder>> openFolder(const std::string& rel, bool create) override {
    if (!isRelPath(rel)) return err(sysError("open " + below(rel), EINVAL));
    auto got = posix::openBeneath(fd_.get(), rel, create);
    if (!got) return err(sysError("open " + below(rel), got.error()));
    return makeFolderOf(std::move(*got), below(rel));
  }

  Result<std::unique_ptr<File>> open(const std::string& name, OpenMode mode, int perm) override {
    if (!isElement(name)) return err(sysError("open " + below(name), EINVAL));
    // Every mode refuses a link here, reading too: nothing beneath a folder
    // is reached through one. O_NONBLOCK: a FIFO planted under the name must
    // not keep open waiting for its other end (regular files ignore it).
    const int flags = openFlags(mode) | O_NOFOLLOW | O_NONBLOCK;
    for (;;) {
      const int fd = ::openat(fd_.get(), name.c_str(), flags, static_cast<mode_t>(perm));
      if (fd >= 0) return openedFile(Fd(fd), below(name), mode);
      if (errno != EINTR) return err(sysError("open " + below(name), errno));
    }
  }

  Result<std::unique_ptr<File>> openBeneath(const std::string& rel, OpenMode mode) override {
    if (!isRelPath(rel) || !isReadMode(mode)) return err(sysError("open " + below(rel), EINVAL));
    auto got = openFileBeneath(fd_.get(), rel, openFlags(mode) | O_NOFOLLOW | O_NONBLOCK);
    if (!got) return err(sysError("open " + below(rel), got.error()));
    return openedFile(std::move(*got), below(rel), mode);
  }

  Status replace(const std::string& from, const std::string& to) override {
    if (!isElement(from) || !isElement(to)) return err(sysError("rename " + below(from), EINVAL));
    if (::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) != 0)
      return err(sysError("rename " + below(from), errno));
    return {};
  }

  Status remove(const std::string& name) override {
    if (!isElement(name)) return err(sysError("remove " + below(name), EINVAL));
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0)
      return err(sysError("remove " + below(name), errno));
    return {};
  }

  const std::string& path() const override { return path_; }

  Status moveTo(const std::string& from, Folder& dest, const std::string& to) override {
    return renameInto(from, dest, to, 0);
  }

  Status moveNew(const std::string& from, Folder& dest, const std::string& to) override {
    return renameInto(from, dest, to, RENAME_NOREPLACE);
  }

 private:
  Status renameInto(const std::string& from, Folder& dest, const std::string& to, unsigned flags) {
    if (!isElement(from) || !isElement(to)) return err(sysError("rename " + below(from), EINVAL));
    PosixFolder* d = innermost<PosixFolder>(dest);
    if (!d) return err(sysError("rename " + below(from), EXDEV));
    const int r = flags == 0
                      ? ::renameat(fd_.get(), from.c_str(), d->fd_.get(), to.c_str())
                      : ::renameat2(fd_.get(), from.c_str(), d->fd_.get(), to.c_str(), flags);
    if (r != 0) return err(sysError("rename " + below(from), errno));
    return {};
  }

  std::string below(std::string_view rel) const {
    std::string s;
    s.reserve(path_.size() + 1 + rel.size());
    s.append(path_);
    if (s.empty() || s.back() != '/') s.push_back('/');
    s.append(rel);
    return s;
  }

  Fd fd_;
  const std::string path_;
};

}  // namespace

void forceElementWalk(bool on) {
  noOpenat2.store(on, std::memory_order_relaxed);
}

std::unique_ptr<Folder> makeFolderOf(Fd fd, std::string path) {
  return std::make_unique<PosixFolder>(std::move(fd), std::move(path));
}

std::expected<Fd, int> openFolderBeneath(int dir, const std::string& rel, bool create) {
  return openBeneath(dir, rel, create);
}

std::expected<Fd, int> openFolderResolved(int dir, const std::string& rel) {
  return openResolved(dir, rel);
}

std::expected<Fd, int> openFolderStepwise(int dir, std::string_view rel, bool create) {
  return openStepwise(dir, rel, create);
}

}  // namespace qv::posix
