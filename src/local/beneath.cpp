#include "local/beneath.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <random>

#include <fmt/format.h>

namespace qv {
namespace {

constexpr size_t kRandomChars = 10;

// Ten letters and digits from the system's random source: about 59 bits,
// beyond guessing for the life of a temp file.
std::string randomPart() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  s.reserve(kRandomChars);
  try {
    thread_local std::random_device rd;
    while (s.size() < kRandomChars) {
      uint32_t v = rd();
      for (int k = 0; k < 5 && s.size() < kRandomChars; ++k, v /= 62) s += kChars[v % 62];
    }
  } catch (const std::exception&) {
    // No random source at all: a name from the clock still cannot overwrite
    // anything (O_EXCL), it is only easier to take ahead.
    s.clear();
    auto v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    while (s.size() < kRandomChars) {
      s += kChars[v % 62];
      v = v / 62 + 0x9e3779b97f4a7c15ULL;
    }
  }
  return s;
}

// Why the folder dir beneath root could not be opened, when the system said
// only "not a directory": the element on the way that is a symbolic link or
// a file. The original error when the walk finds nothing wrong (the tree
// changed meanwhile).
Error explainNotFolder(Folder& root, std::string_view dir, const Error& e) {
  Folder* cur = &root;
  std::unique_ptr<Folder> hold;
  size_t start = 0;
  for (;;) {
    const size_t slash = dir.find('/', start);
    const std::string el(dir.substr(start, slash == dir.npos ? dir.npos : slash - start));
    Result<FileInfo> info = cur->stat(el);
    if (!info) return e;
    const std::string path = cur->path() + "/" + el;
    if (info->type == FileType::link)
      return Error::local(
          fmt::format("{} is a symbolic link; a pull does not follow links in its folder", path),
          ELOOP);
    if (info->type != FileType::folder)
      return Error::local(fmt::format("{} is in the way: it is a file, not a folder", path),
                          ENOTDIR);
    if (slash == dir.npos) return e;
    Result<std::unique_ptr<Folder>> next = cur->openFolder(el, false);
    if (!next) return e;
    hold = std::move(*next);
    cur = hold.get();
    start = slash + 1;
  }
}

}  // namespace

Result<std::unique_ptr<Folder>> openDestination(FileSystem& fs, const std::string& dest) {
  if (Status s = fs.makeFolders(dest, 0755); !s) return std::unexpected(s.error());
  return fs.openFolder(dest, true);
}

Status landAt(Folder& root, std::string_view rel, bool create, Landing& at) {
  const size_t slash = rel.rfind('/');
  const std::string_view dir = slash == rel.npos ? std::string_view() : rel.substr(0, slash);
  at.name.assign(slash == rel.npos ? rel : rel.substr(slash + 1));
  if (at.folder && at.dir == dir) return {};
  at.folder = nullptr;
  at.owned.reset();
  if (dir.empty()) {
    at.folder = &root;
    at.dir.clear();
    return {};
  }
  Result<std::unique_ptr<Folder>> f = root.openFolder(std::string(dir), create);
  if (!f) {
    if (f.error().sysErrno() == ENOTDIR) return err(explainNotFolder(root, dir, f.error()));
    return std::unexpected(f.error());
  }
  at.owned = std::move(*f);
  at.folder = at.owned.get();
  at.dir.assign(dir);
  return {};
}

std::string tempNameFor(std::string_view name, std::string_view random) {
  const size_t suffix = std::strlen(kTmpSuffix);
  if (name.size() + 1 + random.size() + suffix <= kNameMax)
    return fmt::format("{}.{}{}", name, random, kTmpSuffix);
  return fmt::format("{}{}", random, kTmpSuffix);
}

Result<TempFile> createTempFor(Folder& dir, std::string_view name, int perm) {
  // A taken name is someone else's (or a stale file of ours): draw again.
  for (int tries = 0;; ++tries) {
    std::string tmp = tempNameFor(name, randomPart());
    Result<std::unique_ptr<File>> f = dir.open(tmp, OpenMode::createExclusive, perm);
    if (f) return TempFile{std::move(*f), std::move(tmp)};
    if (f.error().sysErrno() != EEXIST || tries >= 16) return std::unexpected(f.error());
  }
}

}  // namespace qv
