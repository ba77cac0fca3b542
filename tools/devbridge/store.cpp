/*
 * Stores files per account and box so that a file appears at its path only when it is complete.
 * create() opens a FileWriter on a temp file; its write() hashes and buffers, seal() flushes and
 * closes, and install() renames the temp file into place and records its digest under .meta.
 * stat() and both listings reuse that record while size and modification time still match, and
 * otherwise hash the file again. Paths are walked element by element with lstat, so a symlink
 * inside a box does not count as a folder or a file.
 */
#include "devbridge/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

namespace devbridge {

namespace {

constexpr size_t kWriteBuf = 1 << 20;

qv::SysTime mtimeOf(const struct ::stat& st) {
  return qv::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Keeps the nanoseconds, so that two changes within one second can be told apart: 5 s and 20 ns
// give 5000000020.
int64_t mtimeNs(const struct ::stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Splits a checked path into its elements.
std::vector<std::string_view> elements(std::string_view p) {
  // Empty pieces are kept: "a/b.csv" gives "a" and "b.csv", but "" gives one empty element, so the
  // listings test for an empty folder before calling this. The views point into p, which must
  // outlive them.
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

// These words are also folder names on disk, for the boxes and under .meta, so changing one would
// lose sight of files already stored.
std::string_view boxName(Box b) {
  return b == Box::in ? "in" : "out";
}

std::optional<Box> parseBox(std::string_view s) {
  if (s == "in") return Box::in;
  if (s == "out") return Box::out;
  return std::nullopt;
}

// Attaches an HTTP status to the message, such as 404 for a missing file or 409 for a path
// conflict.
qv::Error httpError(int status, std::string message) {
  return qv::Error::api(qv::ApiError{.Status = status, .Message = std::move(message)});
}

// ------------------------------------------------------------------ writer

FileWriter::FileWriter(Store& s, std::string account, Box box, std::string path, fs::path tmp,
                       int fd)
    : store_(s),
      account_(std::move(account)),
      box_(box),
      path_(std::move(path)),
      tmp_(std::move(tmp)),
      fd_(fd) {}

FileWriter::~FileWriter() {
  abort();
}

// An open fd_ means that the temp file still belongs to this writer. Once seal() or commitTo() has
// closed it, fd_ is -1 and this does nothing, so the destructor cannot delete a file that was
// handed on.
void FileWriter::abort() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(tmp_.c_str());
  }
}

qv::Status FileWriter::flush() {
  size_t off = 0;
  // write() may take fewer bytes than asked: if 600 of 1000 are taken, the next round writes the
  // other 400. With nothing buffered the loop is skipped, so an empty file works without a buffer.
  while (off < used_) {
    ssize_t w = ::write(fd_, buf_.get() + off, used_ - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(qv::sysError("writing " + path_, errno));
    }
    off += static_cast<size_t>(w);
  }
  used_ = 0;
  return {};
}

qv::Status FileWriter::write(const char* data, size_t n) {
  if (fd_ < 0) return qv::err("write to a closed file");
  // The digest and the count follow the incoming bytes, so sealing needs no second read of the
  // file.
  sha_.update(data, n);
  written_ += static_cast<int64_t>(n);
  // The buffer comes with the first byte and is not cleared: a batch makes a
  // writer per file, and clearing a megabyte for a file of a few kilobytes
  // cost more than the rest of storing it.
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kWriteBuf);
  while (n > 0) {
    // Takes what still fits. With 1000000 bytes held, a write of 100000 copies 48576, flushes the
    // full buffer and then holds the remaining 51424.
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

// If seal() fails, fd_ is still open and the destructor removes the temp file. After seal()
// succeeds, abort() no longer does that, so each failing path below has to unlink the file itself.
qv::Result<FileInfo> FileWriter::commit(std::optional<int64_t> mtimeSec,
                                        std::string_view expectSha) {
  if (fd_ < 0) return qv::err("commit of a closed file");
  auto sealed = seal(mtimeSec);
  if (!sealed) return std::unexpected(sealed.error());
  // An empty expectSha means that the caller has no digest to compare with.
  if (!expectSha.empty() && sealed->sha256 != expectSha) {
    ::unlink(tmp_.c_str());
    return std::unexpected(
        httpError(400, fmt::format("{}: digest of the assembled file differs", path_)));
  }
  auto info = store_.install(account_, box_, path_, tmp_, sealed->sha256);
  if (!info) ::unlink(tmp_.c_str());
  return info;
}

// Finishes the temp file without moving it. On success the caller gets its path, digest and size,
// and has to rename or delete it from then on.
qv::Result<FileWriter::Sealed> FileWriter::seal(std::optional<int64_t> mtimeSec) {
  if (fd_ < 0) return qv::err("seal of a closed file");
  if (auto st = flush(); !st) return std::unexpected(st.error());
  // Comes after the flush, because a later write would set the time to now, and before the fsync,
  // so that the time is synced along with the data. The first entry is the access time, the second
  // the modification time.
  if (mtimeSec) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = *mtimeSec;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ::futimens(fd_, ts);
  }
  if (store_.fsyncOn() && ::fsync(fd_) != 0)
    return std::unexpected(qv::sysError("fsync " + path_, errno));
  ::close(fd_);
  fd_ = -1;
  return Sealed{tmp_, sha_.hexDigest(), written_};
}

// Moves the file to an exact path instead of a box: no parent folders are made and no digest is
// recorded. The digest is checked before the fsync, so a mismatch costs no sync, and abort() can
// still clean up because fd_ is open.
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
  if (::rename(tmp_.c_str(), dest.c_str()) != 0) {
    // unlink() may change errno, so the code of the failed rename is saved first.
    int e = errno;
    ::unlink(tmp_.c_str());
    return std::unexpected(qv::sysError(dest.string(), e));
  }
  return sha;
}

// ------------------------------------------------------------------- store

Store::Store(fs::path root, bool fsync) : root_(std::move(root)), fsync_(fsync) {}

fs::path Store::boxDir(const std::string& account, Box b) const {
  return accountDir(account) / std::string(boxName(b));
}

// Makes the folders that the other methods rely on; existing ones are no error. It also empties
// the temp folder, so it must not run while the account has open writers.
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

// The counter separates names within a process, the random salt and the process id separate
// processes: the seventh name in process 1000 ends in -3e8-7. The callers open with O_EXCL, so a
// clash would be an error and not a shared file.
fs::path Store::tempName(const std::string& account) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}();
  return tmpDir(account) /
         fmt::format("w-{:x}-{:x}-{}", salt, static_cast<uint64_t>(::getpid()), ++counter);
}

// Makes the missing folders above the file: for "a/b/c.csv" it visits a and a/b. lstat does not
// follow links, so a symlink in a folder's place is a conflict like a file there.
qv::Status Store::makeParents(const fs::path& boxRoot, std::string_view path) {
  auto els = elements(path);
  fs::path cur = boxRoot;
  for (size_t i = 0; i + 1 < els.size(); ++i) {
    cur /= std::string(els[i]);
    struct ::stat st {};
    if (::lstat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(
            httpError(409, fmt::format("{} conflicts with an existing file", path)));
      }
      continue;
    }
    if (errno != ENOENT) return std::unexpected(qv::sysError(cur.string(), errno));
    // EEXIST means that something took the name since the lstat, such as a parallel upload making
    // the same folder. The second lstat decides whether it can be used.
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
      return std::unexpected(qv::sysError(cur.string(), errno));
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return std::unexpected(
          httpError(409, fmt::format("{} conflicts with an existing file", path)));
    }
  }
  fs::path target = boxRoot / std::string(path);
  // rename() cannot put a file over a folder; finding that here gives a 409 with a clear text
  // instead of a system error.
  struct ::stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::unexpected(httpError(409, fmt::format("{} is a folder on the bridge", path)));
  }
  return {};
}

qv::Result<std::unique_ptr<FileWriter>> Store::create(const std::string& account, Box box,
                                                      std::string_view path) {
  // Shows a path conflict before any byte is written. install() repeats the check, since the
  // folders may change while the file is being written.
  if (auto st = makeParents(boxDir(account, box), path); !st) return std::unexpected(st.error());
  fs::path tmp = tempName(account);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(qv::sysError(tmp.string(), errno));
  return std::unique_ptr<FileWriter>(
      new FileWriter(*this, account, box, std::string(path), tmp, fd));
}

// Such a writer has no target path, so it is finished with seal() or commitTo(). commit() would
// aim at the box folder itself and fail with 409.
qv::Result<std::unique_ptr<FileWriter>> Store::createTemp(const std::string& account) {
  fs::path tmp = tempName(account);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(qv::sysError(tmp.string(), errno));
  return std::unique_ptr<FileWriter>(new FileWriter(*this, account, Box::in, "", tmp, fd));
}

// On failure tmp may still be there, and the caller has to remove it, as commit() does.
qv::Result<FileInfo> Store::install(const std::string& account, Box box, std::string_view path,
                                    const fs::path& tmp, const std::string& sha256) {
  if (auto st = makeParents(boxDir(account, box), path); !st) return std::unexpected(st.error());
  fs::path target = boxDir(account, box) / std::string(path);
  // Replaces an older file in one step. This works only within one filesystem, so the temp folder
  // and the boxes have to share one.
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return std::unexpected(qv::sysError(target.string(), errno));
  return finishInstall(account, box, path, sha256);
}

// Expects the file at its final place already. Size and time are read back from there, so the
// record holds the values that later calls compare; sha must be the digest of that file, as it is
// recorded as given.
qv::Result<FileInfo> Store::finishInstall(const std::string& account, Box box,
                                          std::string_view path, const std::string& sha) {
  fs::path target = boxDir(account, box) / std::string(path);
  struct ::stat st {};
  if (::lstat(target.c_str(), &st) != 0)
    return std::unexpected(qv::sysError(target.string(), errno));
  recordDigest(account, box, path, st, sha);
  return FileInfo{std::string(path), st.st_size, mtimeOf(st), sha};
}

// Hashing the path gives a name of fixed length without slashes. A hash starting with 3f goes to
// the subfolder 3f, which spreads the records over up to 256 folders per box.
fs::path Store::metaPath(const std::string& account, Box box, std::string_view path) const {
  std::string h = sha256Hex(path);
  return accountDir(account) / ".meta" / std::string(boxName(box)) / h.substr(0, 2) / h;
}

void Store::recordDigest(const std::string& account, Box box, std::string_view path,
                         const struct ::stat& st, const std::string& sha) {
  // A record is a cache: it is trusted only while size and time still match,
  // so it is written without fsync.
  fs::path m = metaPath(account, box, path);
  // Errors are not reported from here on: without a usable record, the next stat() that wants a
  // digest hashes the file again.
  std::error_code ec;
  fs::create_directories(m.parent_path(), ec);
  fs::path tmp = m;
  // The thread id keeps two threads that record the same path from writing into one temp file.
  tmp += fmt::format(".{}.tmp", std::hash<std::thread::id>{}(std::this_thread::get_id()));
  {
    // The enclosing block closes the stream, and so flushes it, before the rename makes the record
    // visible.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << sha << ' ' << st.st_size << ' ' << mtimeNs(st) << '\n';
  }
  ::rename(tmp.c_str(), m.c_str());
}

std::optional<std::string> Store::recordedDigest(const std::string& account, Box box,
                                                 std::string_view path, const struct ::stat& st) {
  std::ifstream in(metaPath(account, box, path), std::ios::binary);
  std::string sha;
  int64_t size = -1, ns = -1;
  // A missing or incomplete record fails to parse and counts as no record.
  if (!(in >> sha >> size >> ns)) return std::nullopt;
  if (size != st.st_size || ns != mtimeNs(st) || !isLowerHexDigest(sha)) return std::nullopt;
  return sha;
}

// All elements but the last must be folders and the last a regular file. A symlink or a wrong type
// gives the same 404 as a missing name.
qv::Result<fs::path> Store::locate(const std::string& account, Box box, std::string_view path) {
  auto els = elements(path);
  fs::path cur = boxDir(account, box);
  for (size_t i = 0; i < els.size(); ++i) {
    cur /= std::string(els[i]);
    struct ::stat st {};
    bool last = i + 1 == els.size();
    if (::lstat(cur.c_str(), &st) != 0 || (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))) {
      return std::unexpected(httpError(404, fmt::format("no such file: {}", path)));
    }
  }
  return cur;
}

qv::Result<FileInfo> Store::stat(const std::string& account, Box box, std::string_view path,
                                 bool wantDigest) {
  auto p = locate(account, box, path);
  if (!p) return std::unexpected(p.error());
  struct ::stat st {};
  // The file may have gone since locate() found it, which is a 404 as well.
  if (::lstat(p->c_str(), &st) != 0)
    return std::unexpected(httpError(404, fmt::format("no such file: {}", path)));
  FileInfo fi{std::string(path), st.st_size, mtimeOf(st), {}};
  if (wantDigest) {
    if (auto rec = recordedDigest(account, box, path, st)) {
      fi.sha256 = *rec;
    } else {
      auto h = sha256File(*p);
      if (!h) return std::unexpected(h.error());
      fi.sha256 = *h;
      // st dates from before the hashing. If the file is modified meanwhile, its new time does not
      // match this record, and the next call hashes again.
      recordDigest(account, box, path, st, fi.sha256);
    }
  }
  return fi;
}

// Lists the regular files at any depth below folder, or in the whole box when folder is empty.
// Paths stay relative to the box, so folder "data" gives "data/a.csv". Files without a matching
// digest record are read in full.
qv::Result<std::vector<ListEntry>> Store::manifest(const std::string& account, Box box,
                                                   const std::string& folder) {
  fs::path root = boxDir(account, box);
  fs::path start = root;
  if (!folder.empty()) {
    auto els = elements(folder);
    for (auto el : els) {
      start /= std::string(el);
      struct ::stat st {};
      // The test for the last element below compares addresses, not text: in "a/a" both elements
      // read the same, but only the last one may name a file.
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
  std::vector<ListEntry> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(start, fs::directory_options::none, ec), end;
  if (ec) return std::unexpected(qv::Error(fmt::format("listing {}: {}", folder, ec.message())));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(qv::Error(fmt::format("listing {}: {}", folder, ec.message())));
    // is_regular_file() follows links, so symlinks need a test of their own.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::string rel = it->path().lexically_relative(root).generic_string();
    auto fi = stat(account, box, rel, true);
    if (!fi) continue;  // gone meanwhile
    out.push_back({it->path().filename().string(), rel, false, fi->size, fi->mtime, fi->sha256});
  }
  // Directory order is unspecified, so the result is sorted by the bytes of the whole path:
  // "a.csv" comes before "a/b", as '.' is below '/'.
  std::sort(out.begin(), out.end(),
            [](const ListEntry& a, const ListEntry& b) { return a.path < b.path; });
  return out;
}

// Lists one level only, with subfolders as entries of size 0 and no digest. Unlike manifest(), a
// path that names a file is a 404 here.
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
  std::vector<ListEntry> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    std::string rel = folder.empty() ? name : folder + "/" + name;
    struct ::stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out.push_back({name, rel, true, 0, mtimeOf(st), std::nullopt});
    } else if (S_ISREG(st.st_mode)) {
      auto fi = stat(account, box, rel, true);
      if (!fi) continue;
      out.push_back({name, rel, false, fi->size, fi->mtime, fi->sha256});
    }
  }
  // If the folder could not be opened, the loop above had no rounds and the reason is in ec.
  if (ec) return std::unexpected(qv::Error(fmt::format("listing {}: {}", folder, ec.message())));
  // Folders come first, then files, each group by name: folder "z" stands before file "a.csv".
  std::sort(out.begin(), out.end(), [](const ListEntry& a, const ListEntry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  return out;
}

// Returns bytes first, then files: two files of 10 and 20 bytes give {30, 2}. A box that cannot be
// opened gives {0, 0}, not an error.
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

// Writes beside p and renames, so a reader gets the old or the new content whole. The temp name is
// fixed, so two calls for the same p must not overlap.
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
      // Saved because close() may change errno.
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
