/*
 * Reads, probes and installs files in one box of one account through folder handles instead of
 * full paths. Each operation splits its path into parent and leaf; parentOf turns the parent into
 * an open folder, from a small set of kept handles where it can, and the leaf is then used
 * relative to it. A write runs from create, which hands out a FileWriter on a temp file, to
 * install or installNew, which rename the sealed result into the box. Digests are looked up before
 * they are computed, and recorded once known.
 */
#include "devbridge/store/box_folder.h"

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "devbridge/store/digest_record.h"
#include "devbridge/store/paths.h"
#include "hash/sha256.h"

namespace devbridge {

namespace {

// The errno value of a file-system error (EIO for one that carries none).
int errnoOf(const qv::Error& e) {
  return e.sysErrno() != 0 ? e.sysErrno() : EIO;
}

// The first folder of rel (a path found missing beneath dir) that is
// missing, so that everything under it is known missing too.
std::string shortestMissing(qv::Folder& dir, std::string_view rel) {
  size_t slash = 0;
  // With rel "a/b/c" and only "a" present, "a" opens, "a/b" gives ENOENT and is returned. If both
  // heads open, the loop ends and rel itself is the missing one. An error other than ENOENT
  // returns "", which leaves nothing remembered as missing.
  while ((slash = rel.find('/', slash)) != std::string_view::npos) {
    const std::string head(rel.substr(0, slash));
    if (auto sub = dir.openFolder(head, false); !sub)
      return sub.error().sysErrno() == ENOENT ? head : "";
    ++slash;
  }
  return std::string(rel);
}

// The digest of what is left to read of f; `what` names it in errors.
qv::Result<std::string> sha256Of(qv::File& f, std::string_view what) {
  qv::Sha256 h;
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = f.read(buf.data(), buf.size());
    if (!n) return std::unexpected(sysErrorAs(what, n.error()));
    if (*n == 0) break;
    h.update(buf.data(), *n);
  }
  return h.hexDigest();
}

// "data/a.csv" gives "a.csv". Without a slash rfind returns npos, and npos + 1 wraps to 0, so the
// whole path is the leaf.
std::string leafOf(std::string_view path) {
  return std::string(path.substr(path.rfind('/') + 1));
}

}  // namespace

BoxFolder::BoxFolder(Store& store, std::string account, Box box, std::unique_ptr<qv::Folder> root)
    : store_(store), account_(std::move(account)), box_(box), root_(std::move(root)) {}

// The returned pointer is borrowed: root_ or a slot of kept_ owns the folder, and a slot's folder
// closes when a later call reuses the slot. Use it before asking for many other parents. Failures
// come back as plain errno values, for the caller to turn into its own answer.
std::expected<qv::Folder*, int> BoxFolder::parentOf(std::string_view path, bool create) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return root_.get();
  const std::string_view rel = path.substr(0, slash);
  for (const Kept& k : kept_) {
    if (k.dir && k.rel == rel) return k.dir.get();
  }
  if (create) {
    // Creating may bring the remembered folder into being, so the memory of it goes first;
    // otherwise later lookups would still answer ENOENT.
    missing_.clear();
  } else if (!missing_.empty() && underFolder(rel, missing_)) {
    return std::unexpected(ENOENT);
  }
  auto dir = root_->openFolder(std::string(rel), create);
  if (!dir) {
    const int e = errnoOf(dir.error());
    // One failed lookup in a deep missing tree then answers for its siblings as well, without
    // another open.
    if (e == ENOENT && !create) missing_ = shortestMissing(*root_, rel);
    return std::unexpected(e);
  }
  // Slots are reused in turn, so the folder opened longest ago makes room, however recently it was
  // used.
  Kept& k = kept_[nextKept_++ % kKept];
  k.rel.assign(rel);
  k.dir = std::move(*dir);
  return k.dir.get();
}

qv::Error BoxFolder::writeError(std::string_view path, int e) const {
  if (e == ENOTDIR || e == ELOOP)
    return httpError(409, fmt::format("{} conflicts with an existing file", path));
  return qv::sysError((store_.boxDir(account_, box_) / std::string(path)).string(), e);
}

qv::Result<qv::Folder*> BoxFolder::parentForWrite(std::string_view path) {
  auto dir = parentOf(path, true);
  if (!dir) return std::unexpected(writeError(path, dir.error()));
  return *dir;
}

qv::Result<std::shared_ptr<qv::Folder>> BoxFolder::tmpDir() {
  // Only success is kept: after a failure tmp_ stays empty and the next call tries again.
  if (!tmp_) {
    const fs::path p = store_.tmpDir(account_);
    auto dir = store_.fs().openFolder(p.string(), true);
    if (!dir) return std::unexpected(sysErrorAs(p.string(), dir.error()));
    tmp_ = std::move(*dir);
  }
  return tmp_;
}

qv::Folder* BoxFolder::metaDir() {
  if (!metaTried_) {
    // Set before the attempt, so a failure is not retried by this object; callers then get null
    // each time.
    metaTried_ = true;
    const std::string p =
        (store_.accountDir(account_) / ".meta" / std::string(boxName(box_))).string();
    // Records are a cache: without their folder they are neither read nor
    // written, and that is no error.
    (void)store_.fs().makeFolders(p);
    if (auto dir = store_.fs().openFolder(p, true)) meta_ = std::move(*dir);
  }
  return meta_.get();
}

// Returns the size of a regular file, or -1 when nothing is there or it is neither file nor
// folder. An empty file gives 0, so test for a negative value. A folder, or a parent that is not a
// folder, is a 409.
qv::Result<int64_t> BoxFolder::probe(std::string_view path) {
  auto dir = parentOf(path, false);
  if (!dir) {
    if (dir.error() == ENOENT) return -1;
    return std::unexpected(writeError(path, dir.error()));
  }
  auto st = (*dir)->stat(leafOf(path));
  if (!st) {
    const int e = errnoOf(st.error());
    if (e == ENOENT) return -1;
    return std::unexpected(writeError(path, e));
  }
  if (st->type == qv::FileType::folder)
    return std::unexpected(httpError(409, fmt::format("{} is a folder on the bridge", path)));
  return st->type == qv::FileType::regular ? st->size : -1;
}

// Like probe, but with every failure folded into -1, for callers that need no reason.
int64_t BoxFolder::sizeOf(std::string_view path) {
  auto dir = parentOf(path, false);
  if (!dir) return -1;
  auto st = (*dir)->stat(leafOf(path));
  if (!st || st->type != qv::FileType::regular) return -1;
  return st->size;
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
  const std::string leaf = leafOf(path);
  auto st = (*dir)->stat(leaf);
  if (!st || st->type != qv::FileType::regular) return notFound();
  FileInfo fi{std::string(path), st->size, st->mtime, {}};
  if (!wantDigest) return fi;
  // Digest records are looked up and written under this size and modification time, taken before
  // the bytes are read.
  const Stamp stamp{st->size, nanos(st->mtime)};
  // What was a file a moment ago may be a link or a FIFO by now: the open
  // refuses both, without waiting on the FIFO.
  std::unique_ptr<qv::File> file;
  const auto open = [&] {
    auto f = (*dir)->open(leaf, qv::OpenMode::readRegular);
    if (f) file = std::move(*f);
    return static_cast<bool>(f);
  };
  std::optional<std::string> rec;
  // Attributes are read through the open file, so it is opened early here; with them off, a hit in
  // the record file spares the open.
  if (store_.digestAttrs().on()) {
    if (!open()) return notFound();
    rec = store_.digestAttrs().get(*file, stamp);
  }
  if (!rec) rec = getRecordFile(metaDir(), path, stamp);
  if (rec) {
    fi.sha256 = std::move(*rec);
    return fi;
  }
  if (!file && !open()) return notFound();
  auto h = sha256Of(*file, path);
  if (!h) return std::unexpected(h.error());
  fi.sha256 = std::move(*h);
  // The record file is the fallback for when the attribute could not be written.
  if (!store_.digestAttrs().put(*file, fi.sha256, stamp))
    putRecordFile(metaDir(), path, fi.sha256, stamp);
  return fi;
}

qv::Result<std::unique_ptr<FileWriter>> BoxFolder::create(std::string_view path, bool probed) {
  auto dir = parentForWrite(path);
  if (!dir) return std::unexpected(dir.error());
  // A caller that has already run probe on this path passes probed to save the second stat.
  if (!probed) {
    auto st = (*dir)->stat(leafOf(path));
    if (st && st->type == qv::FileType::folder)
      return std::unexpected(httpError(409, fmt::format("{} is a folder on the bridge", path)));
  }
  auto tmp = tmpDir();
  if (!tmp) return std::unexpected(tmp.error());
  auto t = TempFile::create(std::move(*tmp));
  if (!t) return std::unexpected(t.error());
  // The writer shares ownership of this object, so a BoxFolder must itself be held by a
  // shared_ptr; shared_from_this throws otherwise.
  return std::make_unique<FileWriter>(store_.fs(), store_.digestAttrs(), store_.fsyncOn(),
                                      shared_from_this(), std::string(path), std::move(t->first),
                                      std::move(t->second));
}

qv::Result<FileInfo> BoxFolder::install(std::string_view path, FileWriter::Sealed& s) {
  auto got = put(path, s, true);
  if (!got) return std::unexpected(got.error());
  // put gives nullopt only when replace is false, so there is a value here.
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
  const std::string leaf = leafOf(path);
  if (!s.tmp.dir()) return std::unexpected(qv::Error("install of a file no longer sealed"));
  // A rename replaces a link at the last element, never what it points to.
  qv::Folder& from = *s.tmp.dir();
  auto moved =
      replace ? from.moveTo(s.tmp.name(), **dir, leaf) : from.moveNew(s.tmp.name(), **dir, leaf);
  if (!moved) {
    // With nullopt the temp file is still held by s, so the caller can go on to install with the
    // same s.
    const int e = errnoOf(moved.error());
    // Something is there, or the file system cannot tell (no RENAME_NOREPLACE).
    if (!replace && (e == EEXIST || e == EINVAL)) return std::nullopt;
    if (e == EISDIR)
      return std::unexpected(httpError(409, fmt::format("{} is a folder on the bridge", path)));
    return std::unexpected(
        qv::sysError((store_.boxDir(account_, box_) / std::string(path)).string(), e));
  }
  // Only after the rename: the temp name is gone, and s must no longer answer for it.
  s.tmp.release();
  if (!s.recorded) putRecordFile(metaDir(), path, s.sha256, Stamp{s.size, nanos(s.mtime)});
  return FileInfo{std::string(path), s.size, s.mtime, s.sha256};
}

}  // namespace devbridge
