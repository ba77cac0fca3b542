#include "devbridge/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "devbridge/store/box_folder.h"
#include "devbridge/store/paths.h"

namespace devbridge {

namespace {

constexpr size_t kWriteBuf = 64 * 1024;

// Splits a checked path into its elements.
std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t s = p.find('/', start);
    out.push_back(
        p.substr(start, s == std::string_view::npos ? std::string_view::npos : s - start));
    if (s == std::string_view::npos) return out;
    start = s + 1;
  }
}

}  // namespace

qv::SysTime sysTime(const struct timespec& t) {
  return qv::SysTime(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

int64_t nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string_view boxName(Box b) {
  return b == Box::in ? "in" : "out";
}

std::optional<Box> parseBox(std::string_view s) {
  if (s == "in") return Box::in;
  if (s == "out") return Box::out;
  return std::nullopt;
}

qv::Error httpError(int status, std::string message) {
  return qv::Error::api(qv::ApiError{.Status = status, .Message = std::move(message)});
}

// ---------------------------------------------------------------- temp file

void TempFile::discard() {
  if (dir_ && !name_.empty()) ::unlinkat(dir_->get(), name_.c_str(), 0);
  release();
}

// ------------------------------------------------------------------ writer

FileWriter::FileWriter(Store& s, std::shared_ptr<BoxFolder> box, std::string path, TempFile tmp,
                       int fd)
    : store_(s), box_(std::move(box)), path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}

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
  if (store_.fsyncOn() && ::fsync(fd_) != 0)
    return std::unexpected(qv::sysError("fsync " + path_, errno));
  if (!timeSet) {
    struct ::stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(qv::sysError(path_, errno));
    mtime = st.st_mtim;
  }
  std::string sha = sha_.hexDigest();
  // The record goes on the file while it is open (one call, no file of its
  // own); BoxFolder::install writes one in .meta where it could not.
  const bool recorded = store_.attrs_.put(fd_, sha, Stamp{written_, nanos(mtime)});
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
  if (store_.fsyncOn() && ::fsync(fd_) != 0) return std::unexpected(qv::sysError("fsync", errno));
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

// ------------------------------------------------------------------- store

Store::Store(fs::path root, bool fsync, bool digestAttrs)
    : root_(std::move(root)), fsync_(fsync), attrs_(digestAttrs) {}

fs::path Store::boxDir(const std::string& account, Box b) const {
  return accountDir(account) / std::string(boxName(b));
}

qv::Status Store::prepare(const std::string& account) {
  std::error_code ec;
  for (const fs::path& p : {boxDir(account, Box::in), boxDir(account, Box::out), tmpDir(account),
                            uploadsDir(account), accountDir(account) / ".meta"}) {
    fs::create_directories(p, ec);
    if (ec) return qv::errf("cannot create {}: {}", p.string(), ec.message());
  }
  // Temp files of an earlier run are garbage now.
  for (const auto& e : fs::directory_iterator(tmpDir(account), ec)) fs::remove(e.path(), ec);
  return {};
}

qv::Result<std::shared_ptr<BoxFolder>> Store::openBox(const std::string& account, Box box) {
  const fs::path p = boxDir(account, box);
  int fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(qv::sysError(p.string(), errno));
  return std::make_shared<BoxFolder>(*this, account, box, Fd(fd));
}

qv::Result<std::pair<TempFile, int>> Store::openTemp(std::shared_ptr<const Fd> dir) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}();
  static const auto pid = static_cast<uint64_t>(::getpid());  // the bridge never forks
  std::string name = fmt::format("w-{:x}-{:x}-{}", salt, pid, ++counter);
  int fd = ::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(qv::sysError(".tmp/" + name, errno));
  return std::pair{TempFile(std::move(dir), std::move(name)), fd};
}

qv::Result<std::unique_ptr<FileWriter>> Store::create(const std::string& account, Box box,
                                                      std::string_view path) {
  auto b = openBox(account, box);
  if (!b) return std::unexpected(b.error());
  return (*b)->create(path);
}

qv::Result<std::unique_ptr<FileWriter>> Store::createTemp(const std::string& account) {
  const fs::path p = tmpDir(account);
  int dfd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(qv::sysError(p.string(), errno));
  auto t = openTemp(std::make_shared<const Fd>(dfd));
  if (!t) return std::unexpected(t.error());
  return std::unique_ptr<FileWriter>(
      new FileWriter(*this, nullptr, "", std::move(t->first), t->second));
}

qv::Result<FileInfo> Store::stat(const std::string& account, Box box, std::string_view path,
                                 bool wantDigest) {
  auto b = openBox(account, box);
  if (!b) return std::unexpected(httpError(404, fmt::format("no such file: {}", path)));
  return (*b)->stat(path, wantDigest);
}

qv::Result<fs::path> Store::locate(const std::string& account, Box box, std::string_view path) {
  auto b = openBox(account, box);
  if (!b) return std::unexpected(httpError(404, fmt::format("no such file: {}", path)));
  return (*b)->locate(path);
}

qv::Result<std::vector<ListEntry>> Store::manifest(const std::string& account, Box box,
                                                   const std::string& folder) {
  fs::path root = boxDir(account, box);
  fs::path start = root;
  if (!folder.empty()) {
    auto els = elements(folder);
    for (auto el : els) {
      start /= std::string(el);
      struct ::stat st {};
      if (::lstat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        // A folder path naming one file lists that file.
        if (::lstat(start.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            el.data() == els.back().data()) {
          auto fi = stat(account, box, folder, true);
          if (!fi) return std::unexpected(fi.error());
          std::string name(els.back());
          return std::vector<ListEntry>{{name, folder, false, fi->size, fi->mtime, fi->sha256}};
        }
        return std::unexpected(httpError(404, fmt::format("no such folder: {}", folder)));
      }
    }
  }
  auto files = openBox(account, box);
  if (!files) return std::unexpected(files.error());
  std::vector<ListEntry> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(start, fs::directory_options::none, ec), end;
  if (ec) return std::unexpected(qv::Error(fmt::format("listing {}: {}", folder, ec.message())));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(qv::Error(fmt::format("listing {}: {}", folder, ec.message())));
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::string rel = it->path().lexically_relative(root).generic_string();
    auto fi = (*files)->stat(rel, true);
    if (!fi) continue;  // gone meanwhile
    out.push_back({it->path().filename().string(), rel, false, fi->size, fi->mtime, fi->sha256});
  }
  std::sort(out.begin(), out.end(),
            [](const ListEntry& a, const ListEntry& b) { return a.path < b.path; });
  return out;
}

qv::Result<std::vector<ListEntry>> Store::listFolder(const std::string& account, Box box,
                                                     const std::string& folder) {
  fs::path dir = boxDir(account, box);
  for (auto el : (folder.empty() ? std::vector<std::string_view>{} : elements(folder))) {
    dir /= std::string(el);
    struct ::stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(httpError(404, fmt::format("no such folder: {}", folder)));
    }
  }
  auto files = openBox(account, box);
  if (!files) return std::unexpected(files.error());
  std::vector<ListEntry> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    std::string rel = folder.empty() ? name : folder + "/" + name;
    struct ::stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out.push_back({name, rel, true, 0, sysTime(st.st_mtim), std::nullopt});
    } else if (S_ISREG(st.st_mode)) {
      auto fi = (*files)->stat(rel, true);
      if (!fi) continue;
      out.push_back({name, rel, false, fi->size, fi->mtime, fi->sha256});
    }
  }
  if (ec) return std::unexpected(qv::Error(fmt::format("listing {}: {}", folder, ec.message())));
  std::sort(out.begin(), out.end(), [](const ListEntry& a, const ListEntry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  return out;
}

std::pair<int64_t, int64_t> Store::usage(const std::string& account, Box box) {
  int64_t bytes = 0, files = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(boxDir(account, box), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    bytes += static_cast<int64_t>(it->file_size(ec));
    ++files;
  }
  return {bytes, files};
}

qv::Status Store::writeSmallFile(const fs::path& p, std::string_view content) {
  fs::path tmp = p;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(qv::sysError(tmp.string(), errno));
  const char* d = content.data();
  size_t n = content.size();
  while (n > 0) {
    ssize_t w = ::write(fd, d, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(qv::sysError(tmp.string(), e));
    }
    d += w;
    n -= static_cast<size_t>(w);
  }
  if (fsync_) ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), p.c_str()) != 0)
    return std::unexpected(qv::sysError(p.string(), errno));
  return {};
}

}  // namespace devbridge
