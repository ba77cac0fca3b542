/*
 * Finds the folder a file belongs in, makes a fresh temporary file there and renames it over the
 * final name. One Landing serves call after call of landAt, which reuses or replaces the folder it
 * holds; that folder is what createTempFor and then replaceWritten work in. When landAt's open
 * fails with ENOTDIR, explainBeneath walks the path again to name the element at fault.
 */
#include "local/beneath.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "hash/sha256.h"

namespace qv {

// Stats each element in the folder opened just before it; a stat or open that fails on the way
// gives back e, not its own error.
Error explainBeneath(Folder& root, std::string_view rel, const Error& e, std::string_view who,
                     bool folder) {
  Folder* cur = &root;
  std::unique_ptr<Folder> hold;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const bool last = slash == rel.npos;
    const std::string el(rel.substr(start, last ? rel.npos : slash - start));
    Result<FileInfo> info = cur->stat(el);
    if (!info) return e;
    const std::string path = cur->path() + "/" + el;
    if (info->type == FileType::link)
      return Error::local(
          fmt::format("{} is a symbolic link; {} does not follow links in its folder", path, who),
          ELOOP);
    // Comes after the link test, so a link in last place is still named when folder is false.
    if (last && !folder) return e;
    if (info->type != FileType::folder)
      return Error::local(fmt::format("{} is in the way: it is a file, not a folder", path),
                          ENOTDIR);
    if (last) return e;
    Result<std::unique_ptr<Folder>> next = cur->openFolder(el, false);
    if (!next) return e;
    // cur may point into hold, so the old folder is released only now that the next is open.
    hold = std::move(*next);
    cur = hold.get();
    start = slash + 1;
  }
}

Result<std::unique_ptr<Folder>> openDestination(FileSystem& fs, const std::string& dest) {
  if (Status s = fs.makeFolders(dest, 0755); !s) return std::unexpected(s.error());
  return fs.openFolder(dest, true);
}

Status landAt(Folder& root, std::string_view rel, bool create, Landing& at) {
  const size_t slash = rel.rfind('/');
  const std::string_view dir = slash == rel.npos ? std::string_view() : rel.substr(0, slash);
  at.name.assign(slash == rel.npos ? rel : rel.substr(slash + 1));
  // A Landing not yet filled has an empty dir, just as the root does; the folder pointer tells
  // them apart.
  if (at.folder && at.dir == dir) return {};
  // Cleared before the open: after a failure the next call cannot take the stale dir for an open
  // folder.
  at.folder = nullptr;
  at.owned.reset();
  if (dir.empty()) {
    at.folder = &root;
    at.dir.clear();
    return {};
  }
  Result<std::unique_ptr<Folder>> f = root.openFolder(std::string(dir), create);
  if (!f) {
    if (f.error().sysErrno() == ENOTDIR)
      return err(explainBeneath(root, dir, f.error(), "a pull", true));
    return std::unexpected(f.error());
  }
  at.owned = std::move(*f);
  at.folder = at.owned.get();
  at.dir.assign(dir);
  return {};
}

Status replaceWritten(Folder& dir, const std::string& from, const std::string& to,
                      const FileInfo& mine) {
  Result<FileInfo> now = dir.stat(from);
  if (!now) return std::unexpected(now.error());
  if (!sameFile(*now, mine))
    return err(Error::local(
        fmt::format("{}/{} was replaced by another file while it was written; nothing was put "
                    "in place",
                    dir.path(), from),
        EEXIST));
  // The name is not checked again after the rename: on FAT volumes Windows
  // derives a file's number from its folder entry, which the rename moves,
  // so that every file would fail. What is left is the moment between the
  // check and the rename.
  return dir.replace(from, to);
}

std::string sideName(std::string_view name, std::string_view suffix, size_t room) {
  std::string base(name);
  // The test counts room, not the suffix itself, so room must cover the suffix. With 12 for
  // kTmpSuffix, a 243-byte name stays and a 244-byte one is hashed.
  if (name.size() + room > kNameMax) base = sha256Hex(name).substr(0, 32);
  base += suffix;
  return base;
}

std::string tempNameFor(std::string_view name) {
  const size_t suffix = std::strlen(kTmpSuffix);
  return sideName(name, kTmpSuffix, suffix);
}

Result<TempFile> createTempFor(Folder& dir, std::string_view name, int perm) {
  std::string tmp = tempNameFor(name);
  for (int round = 0;; ++round) {
    Result<std::unique_ptr<File>> f = dir.open(tmp, OpenMode::createExclusive, perm);
    if (f) return TempFile{std::move(*f), std::move(tmp)};
    // Rounds 0 to 2 may remove the name and retry; a fourth EEXIST is returned.
    if (f.error().sysErrno() != EEXIST || round >= 3) return std::unexpected(f.error());
    // Removing a link touches nothing it points at. A folder there stays
    // and says so.
    if (Status s = dir.remove(tmp); !s && s.error().sysErrno() != ENOENT)
      return std::unexpected(s.error());
  }
}

}  // namespace qv
