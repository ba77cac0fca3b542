#include "devbridge/store/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "devbridge/store/box_folder.h"

namespace devbridge {

namespace {

constexpr size_t kWriteBuf = 64 * 1024;

}  // namespace

// ---------------------------------------------------------------- temp file

void TempFile::discard() {
  if (dir_ && !name_.empty()) ::unlinkat(dir_->get(), name_.c_str(), 0);
  release();
}

qv::Result<std::pair<TempFile, int>> TempFile::create(std::shared_ptr<const Fd> dir) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}();
  static const auto pid = static_cast<uint64_t>(::getpid());  // the bridge never forks
  std::string name = fmt::format("w-{:x}-{:x}-{}", salt, pid, ++counter);
  int fd = ::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(qv::sysError(".tmp/" + name, errno));
  return std::pair{TempFile(std::move(dir), std::move(name)), fd};
}

// ------------------------------------------------------------------ writer

FileWriter::FileWriter(DigestAttrs& attrs, bool fsync, std::shared_ptr<BoxFolder> box,
                       std::string path, TempFile tmp, int fd)
    : attrs_(attrs),
      fsync_(fsync),
      box_(std::move(box)),
      path_(std::move(path)),
      tmp_(std::move(tmp)),
      fd_(fd) {}

FileWriter::~FileWriter() {
  abort();
}

void FileWriter::abort() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  tmp_.discard();
}

qv::Status FileWriter::writeAll(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(qv::sysError("writing " + path_, errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

qv::Status FileWriter::flush() {
  auto st = writeAll(buf_.get(), used_);
  used_ = 0;
  return st;
}

qv::Status FileWriter::write(const char* data, size_t n) {
  if (fd_ < 0) return qv::err("write to a closed file");
  sha_.update(data, n);
  written_ += static_cast<int64_t>(n);
  // Pieces as large as the buffer go straight to the file; smaller ones
  // gather in it. The buffer comes with the first small piece, is small and
  // is not cleared: a batch makes a writer per file, and clearing (or only
  // touching the fresh pages of) a megabyte for a file of a few kilobytes
  // cost more than the rest of storing it.
  if (used_ == 0 && n >= kWriteBuf) return writeAll(data, n);
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kWriteBuf);
  while (n > 0) {
    size_t k = std::min(n, kWriteBuf - used_);
    std::memcpy(buf_.get() + used_, data, k);
    used_ += k;
    data += k;
    n -= k;
    if (used_ == kWriteBuf) {
      if (auto st = flush(); !st) return st;
    }
  }
  return {};
}

qv::Result<FileInfo> FileWriter::commit(std::optional<int64_t> mtimeSec,
                                        std::string_view expectSha) {
  if (fd_ < 0) return qv::err("commit of a closed file");
  if (!box_) return qv::err("commit of a file that has no place in a box");
  auto sealed = seal(mtimeSec);
  if (!sealed) return std::unexpected(sealed.error());
  if (!expectSha.empty() && sealed->sha256 != expectSha) {
    return std::unexpected(
        httpError(400, fmt::format("{}: digest of the assembled file differs", path_)));
  }
  return box_->install(path_, *sealed);  // the temp file goes with sealed when it fails
}

qv::Result<FileWriter::Sealed> FileWriter::seal(std::optional<int64_t> mtimeSec) {
  if (fd_ < 0) return qv::err("seal of a closed file");
  if (auto st = flush(); !st) return std::unexpected(st.error());
  // Size and time as the file has them, for the digest record (a rename
  // leaves both as they are): a time set here is known, another one is
  // asked for.
  struct timespec mtime {};
  bool timeSet = false;
  if (mtimeSec) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = *mtimeSec;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    timeSet = ::futimens(fd_, ts) == 0;
    mtime = ts[1];
  }
  if (fsync_ && ::fsync(fd_) != 0) return std::unexpected(qv::sysError("fsync " + path_, errno));
  if (!timeSet) {
    struct ::stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(qv::sysError(path_, errno));
    mtime = st.st_mtim;
  }
  std::string sha = sha_.hexDigest();
  // The record goes on the file while it is open (one call, no file of its
  // own); BoxFolder::install writes one in .meta where it could not.
  const bool recorded = attrs_.put(fd_, sha, Stamp{written_, nanos(mtime)});
  ::close(fd_);
  fd_ = -1;
  return Sealed{std::move(tmp_), std::move(sha), written_, mtime, recorded};
}

qv::Result<std::string> FileWriter::commitTo(const fs::path& dest, std::string_view expectSha) {
  if (fd_ < 0) return qv::err("commit of a closed file");
  if (auto st = flush(); !st) return std::unexpected(st.error());
  std::string sha = sha_.hexDigest();
  if (!expectSha.empty() && sha != expectSha) {
    abort();
    return std::unexpected(httpError(400, "the bytes do not match their digest"));
  }
  if (fsync_ && ::fsync(fd_) != 0) return std::unexpected(qv::sysError("fsync", errno));
  ::close(fd_);
  fd_ = -1;
  if (::renameat(tmp_.dir(), tmp_.name().c_str(), AT_FDCWD, dest.c_str()) != 0) {
    int e = errno;
    tmp_.discard();
    return std::unexpected(qv::sysError(dest.string(), e));
  }
  tmp_.release();
  return sha;
}

}  // namespace devbridge
