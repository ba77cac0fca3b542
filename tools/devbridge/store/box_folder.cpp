#include "devbridge/store/box_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "devbridge/store/digest_record.h"
#include "devbridge/store/paths.h"

namespace devbridge {

namespace {

// The first folder of rel (a path found missing beneath dir) that is
// missing, so that everything under it is known missing too.
std::string shortestMissing(int dir, std::string_view rel) {
  size_t slash = 0;
  while ((slash = rel.find('/', slash)) != std::string_view::npos) {
    const std::string head(rel.substr(0, slash));
    if (auto fd = openFolderBeneath(dir, head, false); !fd) return fd.error() == ENOENT ? head : "";
    ++slash;
  }
  return std::string(rel);
}

}  // namespace

BoxFolder::BoxFolder(Store& store, std::string account, Box box, Fd root)
    : store_(store), account_(std::move(account)), box_(box), root_(std::move(root)) {}

std::expected<int, int> BoxFolder::parentOf(std::string_view path, bool create) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return root_.get();
  const std::string_view rel = path.substr(0, slash);
  for (const Kept& k : kept_) {
    if (k.fd && k.rel == rel) return k.fd.get();
  }
  if (create) {
    missing_.clear();
  } else if (!missing_.empty() && underFolder(rel, missing_)) {
    return std::unexpected(ENOENT);
  }
  auto fd = openFolderBeneath(root_.get(), rel, create);
  if (!fd) {
    if (fd.error() == ENOENT && !create) missing_ = shortestMissing(root_.get(), rel);
    return std::unexpected(fd.error());
  }
  Kept& k = kept_[nextKept_++ % kKept];
  k.rel.assign(rel);
  k.fd = std::move(*fd);
  return k.fd.get();
}

qv::Error BoxFolder::writeError(std::string_view path, int e) const {
  if (e == ENOTDIR || e == ELOOP)
    return httpError(409, fmt::format("{} conflicts with an existing file", path));
  return qv::sysError((store_.boxDir(account_, box_) / std::string(path)).string(), e);
}

qv::Result<int> BoxFolder::parentForWrite(std::string_view path) {
  auto dir = parentOf(path, true);
  if (!dir) return std::unexpected(writeError(path, dir.error()));
  return *dir;
}

qv::Result<std::shared_ptr<const Fd>> BoxFolder::tmpDir() {
  if (!tmp_) {
    const fs::path p = store_.tmpDir(account_);
    int fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(qv::sysError(p.string(), errno));
    tmp_ = std::make_shared<const Fd>(fd);
  }
  return tmp_;
}

int BoxFolder::metaDir() {
  if (!metaTried_) {
    metaTried_ = true;
    const fs::path p = store_.accountDir(account_) / ".meta" / std::string(boxName(box_));
    std::error_code ec;
    fs::create_directories(p, ec);
    meta_ = Fd(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return meta_.get();
}

qv::Result<int64_t> BoxFolder::probe(std::string_view path) {
  auto dir = parentOf(path, false);
  if (!dir) {
    if (dir.error() == ENOENT) return -1;
    return std::unexpected(writeError(path, dir.error()));
  }
  const std::string leaf(path.substr(path.rfind('/') + 1));
  struct ::stat st {};
  if (::fstatat(*dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return -1;
    return std::unexpected(writeError(path, errno));
  }
  if (S_ISDIR(st.st_mode))
    return std::unexpected(httpError(409, fmt::format("{} is a folder on the bridge", path)));
  return S_ISREG(st.st_mode) ? st.st_size : -1;
}

int64_t BoxFolder::sizeOf(std::string_view path) {
  auto dir = parentOf(path, false);
  if (!dir) return -1;
  const std::string leaf(path.substr(path.rfind('/') + 1));
  struct ::stat st {};
  if (::fstatat(*dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return -1;
  return st.st_size;
}

qv::Result<fs::path> BoxFolder::locate(std::string_view path) {
  if (sizeOf(path) < 0)
    return std::unexpected(httpError(404, fmt::format("no such file: {}", path)));
  return store_.boxDir(account_, box_) / std::string(path);
}

qv::Result<FileInfo> BoxFolder::stat(std::string_view path, bool wantDigest) {
  const auto notFound = [&] {
    return std::unexpected(httpError(404, fmt::format("no such file: {}", path)));
  };
  auto dir = parentOf(path, false);
  if (!dir) return notFound();
  const std::string leaf(path.substr(path.rfind('/') + 1));
  struct ::stat st {};
  if (::fstatat(*dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return notFound();
  FileInfo fi{std::string(path), st.st_size, sysTime(st.st_mtim), {}};
  if (!wantDigest) return fi;
  const Stamp stamp{st.st_size, nanos(st.st_mtim)};
  // O_NOFOLLOW: what was a file a moment ago may be a link by now.
  Fd fd;
  const auto open = [&] {
    fd = Fd(::openat(*dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return static_cast<bool>(fd);
  };
  std::optional<std::string> rec;
  if (store_.digestAttrs().on()) {
    if (!open()) return notFound();
    rec = store_.digestAttrs().get(fd.get(), stamp);
  }
  if (!rec) rec = getRecordFile(metaDir(), path, stamp);
  if (rec) {
    fi.sha256 = std::move(*rec);
    return fi;
  }
  if (!fd && !open()) return notFound();
  auto h = qv::sha256Fd(fd.get(), path);
  if (!h) return std::unexpected(h.error());
  fi.sha256 = std::move(*h);
  if (!store_.digestAttrs().put(fd.get(), fi.sha256, stamp))
    putRecordFile(metaDir(), path, fi.sha256, stamp);
  return fi;
}

qv::Result<std::unique_ptr<FileWriter>> BoxFolder::create(std::string_view path, bool probed) {
  auto dir = parentForWrite(path);
  if (!dir) return std::unexpected(dir.error());
  const std::string leaf(path.substr(path.rfind('/') + 1));
  struct ::stat st {};
  if (!probed && ::fstatat(*dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode))
    return std::unexpected(httpError(409, fmt::format("{} is a folder on the bridge", path)));
  auto tmp = tmpDir();
  if (!tmp) return std::unexpected(tmp.error());
  auto t = TempFile::create(std::move(*tmp));
  if (!t) return std::unexpected(t.error());
  return std::make_unique<FileWriter>(store_.digestAttrs(), store_.fsyncOn(), shared_from_this(),
                                      std::string(path), std::move(t->first), t->second);
}

qv::Result<FileInfo> BoxFolder::install(std::string_view path, FileWriter::Sealed& s) {
  auto got = put(path, s, true);
  if (!got) return std::unexpected(got.error());
  return std::move(**got);
}

qv::Result<std::optional<FileInfo>> BoxFolder::installNew(std::string_view path,
                                                          FileWriter::Sealed& s) {
  return put(path, s, false);
}

qv::Result<std::optional<FileInfo>> BoxFolder::put(std::string_view path, FileWriter::Sealed& s,
                                                   bool replace) {
  auto dir = parentForWrite(path);
  if (!dir) return std::unexpected(dir.error());
  const std::string leaf(path.substr(path.rfind('/') + 1));
  // A rename replaces a link at the last element, never what it points to.
  const int moved = replace ? ::renameat(s.tmp.dir(), s.tmp.name().c_str(), *dir, leaf.c_str())
                            : ::renameat2(s.tmp.dir(), s.tmp.name().c_str(), *dir, leaf.c_str(),
                                          RENAME_NOREPLACE);
  if (moved != 0) {
    const int e = errno;
    // Something is there, or the file system cannot tell (no RENAME_NOREPLACE).
    if (!replace && (e == EEXIST || e == EINVAL)) return std::nullopt;
    if (e == EISDIR)
      return std::unexpected(httpError(409, fmt::format("{} is a folder on the bridge", path)));
    return std::unexpected(
        qv::sysError((store_.boxDir(account_, box_) / std::string(path)).string(), e));
  }
  s.tmp.release();
  if (!s.recorded) putRecordFile(metaDir(), path, s.sha256, Stamp{s.size, nanos(s.mtime)});
  return FileInfo{std::string(path), s.size, sysTime(s.mtime), s.sha256};
}

}  // namespace devbridge
