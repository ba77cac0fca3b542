// The POSIX file system: the one place where interrupted calls are retried
// and short writes continued.
#include "platform/fs_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qv {
namespace posix {
namespace {

// Splits a nanosecond count into whole seconds and a remainder from 0 to 999'999'999, the range
// the time calls accept. Division truncates toward zero, so times before 1970 need a correction:
// -1'500'000'000 gives sec -1 and rem -500'000'000, which becomes -2 and 500'000'000.
struct timespec toTimespec(SysTime t) {
  auto ns = t.time_since_epoch().count();
  auto sec = ns / 1'000'000'000;
  auto rem = ns % 1'000'000'000;
  if (rem < 0) {  // before 1970: the nanoseconds count up from the second before
    rem += 1'000'000'000;
    --sec;
  }
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem);
  return ts;
}

// A file held by its descriptor. Every operation goes through fd_, so a rename of the file after
// opening does not redirect it; path_ is only for messages and path().
class PosixFile final : public File {
 public:
  PosixFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  int fd() const { return fd_.get(); }

  // May return fewer bytes than asked for, and 0 at the end of the file, so a caller that needs
  // all n has to call again.
  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t r = ::read(fd_.get(), buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return err(sysError("read " + path_, errno));
    }
  }

  // pread leaves the descriptor's position alone, so this can be mixed with read() without
  // disturbing it.
  Result<size_t> readAt(char* buf, size_t n, int64_t off) override {
    for (;;) {
      const ssize_t r = ::pread(fd_.get(), buf, n, off);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return err(sysError("read " + path_, errno));
    }
  }

  // Continues after a short write: if 4 of 10 bytes are taken, data moves on by 4 and 6 remain. On
  // an error the earlier pieces stay written. With n 0 no call is made.
  Status writeAll(const char* data, size_t n) override {
    while (n > 0) {
      const ssize_t w = ::write(fd_.get(), data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return err(sysError("write " + path_, errno));
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }

  Status writeAt(const char* data, size_t n, int64_t off) override {
    while (n > 0) {
      const ssize_t w = ::pwrite(fd_.get(), data, n, off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return err(sysError("write " + path_, errno));
      }
      data += w;
      n -= static_cast<size_t>(w);
      // The offset must advance with data, since pwrite does not move the descriptor's position;
      // otherwise the rest would overwrite the first piece.
      off += w;
    }
    return {};
  }

  Result<FileInfo> info() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return err(sysError("stat " + path_, errno));
    return infoOf(st);
  }

  Status setLength(int64_t n) override {
    while (::ftruncate(fd_.get(), n) != 0) {
      if (errno != EINTR) return err(sysError("set length of " + path_, errno));
    }
    return {};
  }

  // fchmod applies the bits as given, whereas the perm passed when a file is created is first
  // reduced by the umask.
  Status setPermissions(int perm) override {
    if (::fchmod(fd_.get(), static_cast<mode_t>(perm)) != 0)
      return err(sysError("chmod " + path_, errno));
    return {};
  }

  Status sync() override {
    if (::fsync(fd_.get()) != 0) return err(sysError("sync " + path_, errno));
    return {};
  }

  Status setTimes(SysTime mtime) override {
    // The first entry is the access time, the second the modification time; both get the same
    // value.
    const struct timespec ts[2] = {toTimespec(mtime), toTimespec(mtime)};
    if (::futimens(fd_.get(), ts) != 0) return err(sysError("set times of " + path_, errno));
    return {};
  }

  Status close() override {
    // Not retried on EINTR: Linux has released the descriptor by then, and
    // a second close could hit one another thread has just opened.
    const int fd = fd_.release();
    // fd_ has already given up the number, so the descriptor is not closed again on destruction. A
    // negative number means nothing was held, reported below as EBADF.
    if (fd >= 0 && ::close(fd) != 0) return err(sysError("close " + path_, errno));
    if (fd < 0) return err(sysError("close " + path_, EBADF));
    return {};
  }

  const std::string& path() const override { return path_; }

  Result<std::string> attribute(const std::string& name) override {
    return fileAttribute(fd_.get(), name, path_);
  }

  Status setAttribute(const std::string& name, std::string_view value) override {
    return setFileAttribute(fd_.get(), name, value, path_);
  }

 private:
  Fd fd_;
  const std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  // perm matters only for modes that create the file. The new descriptor goes straight into an Fd,
  // so it is owned before openedFile makes its check.
  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode, int perm) override {
    for (;;) {
      const int fd = ::open(path.c_str(), openFlags(mode), static_cast<mode_t>(perm));
      if (fd >= 0) return openedFile(Fd(fd), path, mode);
      if (errno != EINTR) return err(sysError("open " + path, errno));
    }
  }

  Result<std::unique_ptr<File>> createTemp(const std::string& prefix) override {
    // mkostemp replaces the X's in place, so the buffer must be writable and afterwards holds the
    // real name, which the File then keeps.
    std::string name = prefix + "XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return err(sysError("open " + prefix + "XXXXXX", errno));
    return makeFileOf(Fd(fd), std::move(name));
  }

  // Describes a symbolic link itself, where statFollow describes its target and fails if that is
  // gone.
  Result<FileInfo> stat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return err(sysError("stat " + path, errno));
    return infoOf(st);
  }

  Result<FileInfo> statFollow(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return err(sysError("stat " + path, errno));
    return infoOf(st);
  }

  Result<std::string> resolve(const std::string& path) override {
    // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&::free)> got(::realpath(path.c_str(), nullptr), &::free);
    if (!got) return err(sysError("resolve " + path, errno));
    return std::string(got.get());
  }

  Result<std::vector<DirEntry>> list(const std::string& dir) override {
    // Follows a link in the last element, so listing a link to a folder lists that folder.
    auto f = openFolder(dir, true);
    if (!f) return std::unexpected(f.error());
    return (*f)->list();
  }

  Result<std::unique_ptr<Folder>> openFolder(const std::string& dir, bool followLink) override {
    // O_DIRECTORY makes the open fail on anything but a folder. O_NOFOLLOW concerns only the last
    // element; links earlier in dir are still followed.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    for (;;) {
      const int fd = ::open(dir.c_str(), flags);
      if (fd >= 0) return makeFolderOf(Fd(fd), dir);
      if (errno != EINTR) return err(sysError("open " + dir, errno));
    }
  }

  Status makeFolder(const std::string& dir, int perm) override {
    if (::mkdir(dir.c_str(), static_cast<mode_t>(perm)) != 0)
      return err(sysError("mkdir " + dir, errno));
    return {};
  }

  // Recurses up to the nearest existing folder, then creates on the way back: for "a/b/c" with
  // only "a" present, it makes "a/b" and then "a/b/c". Folders made before a failure stay.
  Status makeFolders(const std::string& dir, int perm) override {
    if (dir.empty()) return {};
    struct stat st {};
    // stat follows links, so a link to a folder counts as an existing folder.
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return err(sysError("mkdir " + dir, ENOTDIR));
    }
    const size_t slash = dir.rfind('/');
    if (slash != std::string::npos) {
      // For "/x" the parent is "/", not an empty string. A trailing slash works too: "a/b/" first
      // makes "a/b", and its own mkdir then meets EEXIST, which is accepted.
      const std::string parent = slash == 0 ? "/" : dir.substr(0, slash);
      if (auto s = makeFolders(parent, perm); !s) return s;
    }
    if (::mkdir(dir.c_str(), static_cast<mode_t>(perm)) != 0 && errno != EEXIST)
      return err(sysError("mkdir " + dir, errno));
    // Made here or by someone else meanwhile; but EEXIST may also be a file.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return err(sysError("mkdir " + dir, ENOTDIR));
    return {};
  }

  Status replace(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return err(sysError("rename " + from, errno));
    return {};
  }

  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return err(sysError("remove " + path, errno));
    return {};
  }

  Status setTimes(const std::string& path, SysTime mtime) override {
    const struct timespec ts[2] = {toTimespec(mtime), toTimespec(mtime)};
    // With this flag a symbolic link gets the times itself, not its target.
    if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
      return err(sysError("set times of " + path, errno));
    return {};
  }

  Status removeFolder(const std::string& dir) override {
    if (::rmdir(dir.c_str()) != 0) return err(sysError("remove " + dir, errno));
    return {};
  }
};

}  // namespace

FileInfo infoOf(const struct stat& st) {
  FileInfo i;
  i.type = S_ISREG(st.st_mode)   ? FileType::regular
           : S_ISDIR(st.st_mode) ? FileType::folder
           : S_ISLNK(st.st_mode) ? FileType::link
                                 : FileType::other;
  i.size = static_cast<int64_t>(st.st_size);
  // The reverse of toTimespec: -2 s plus 500'000'000 ns is 1.5 s before 1970.
  i.mtime = SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  i.links = static_cast<uint64_t>(st.st_nlink);
  // Asked once: the process never changes its user, and a system call per
  // stat costs a tenth of an index.
  static const uid_t me = ::geteuid();
  i.ownedByMe = st.st_uid == me;
  i.device = static_cast<uint64_t>(st.st_dev);
  // An inode number is unique only within its device, so compare fileId together with device.
  i.fileId = static_cast<uint64_t>(st.st_ino);
  return i;
}

std::unique_ptr<File> makeFileOf(Fd fd, std::string path) {
  return std::make_unique<PosixFile>(std::move(fd), std::move(path));
}

// Lends the descriptor without giving up ownership: it must not be closed by the caller. A File of
// another class, even one wrapping a PosixFile, gives -1.
int fdOf(File& f) {
  auto* p = dynamic_cast<PosixFile*>(&f);
  return p != nullptr ? p->fd() : -1;
}

// Takes over fd, which is closed if the check fails. The type is asked of the descriptor, not the
// path, so the file checked is the one later read.
Result<std::unique_ptr<File>> openedFile(Fd fd, std::string path, OpenMode mode) {
  if (mode == OpenMode::readRegular) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(sysError("stat " + path, errno));
    if (!S_ISREG(st.st_mode)) return errf("open {}: not a regular file", path);
  }
  return makeFileOf(std::move(fd), std::move(path));
}

// Only read follows a link in the last element. O_CLOEXEC in every mode keeps descriptors from
// leaking into programs the process starts.
int openFlags(OpenMode mode) {
  switch (mode) {
    case OpenMode::read:
      return O_RDONLY | O_CLOEXEC;
    case OpenMode::readNoFollow:
      return O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
    case OpenMode::readWrite:
      return O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    case OpenMode::createExclusive:
      // O_EXCL with O_CREAT fails with EEXIST if the name is taken, testing and creating in one
      // step.
      return O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    case OpenMode::truncate:
      return O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    case OpenMode::readRegular:
      // O_NONBLOCK changes nothing for a regular file's reads.
      return O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  }
  return O_RDONLY | O_CLOEXEC;
}

}  // namespace posix

FileSystem& localFileSystem() {
  // Built on the first call, which the language makes thread-safe, and shared by all callers, who
  // must not delete it.
  static posix::PosixFileSystem fs;
  return fs;
}

}  // namespace qv
