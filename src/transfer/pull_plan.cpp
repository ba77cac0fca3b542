// The comparison of the bridge's manifest with the local folder.
#include <unordered_map>

#include <fmt/format.h>

#include "local/beneath.h"
#include "local/exclude.h"
#include "local/hash.h"
#include "platform/local_names.h"
#include "transfer/pull.h"

namespace qv {
namespace {

// A regular file of the entry's size (and digest, when asked and known) at
// rel beneath the folder, looked at as a pull writes it: beneath the open
// folder, following no link. Anything else, a folder of the same "size" or a
// link to a file elsewhere included, is not the file. `missing` is the last
// folder that could not be opened: its other files, which follow in the
// manifest, are not here either (a pull into an empty folder would try once
// for every file).
bool alreadyHere(Folder& root, Landing& at, std::string& missing, const std::string& rel,
                 const Listing& l, uint32_t i, bool checksum) {
  const size_t slash = rel.rfind('/');
  const std::string_view dir(rel.data(), slash == rel.npos ? 0 : slash);
  if (!dir.empty() && dir == missing) return false;
  if (!landAt(root, rel, false, at)) {
    missing.assign(dir);
    return false;
  }
  Result<FileInfo> st = at.folder->stat(at.name);
  if (!st || st->type != FileType::regular) return false;
  if (st->size != l.fileSize(i)) return false;
  if (!checksum) return true;
  const Entry e = l.entry(i);
  if (!e.Sha256) return true;
  Result<std::unique_ptr<File>> f = at.folder->open(at.name, OpenMode::read);
  if (!f) return false;
  Result<std::string> sha = sha256Of(**f);
  return sha && *sha == *e.Sha256;
}

// Sizes are the bridge's word: absurd ones must not wrap the total, and a
// negative one adds nothing.
void addSize(int64_t& total, int64_t size) {
  if (size > 0 && __builtin_add_overflow(total, size, &total)) total = INT64_MAX;
}

// The local paths taken so far, as a set of entry positions probed by the
// hash of their local path: 8 bytes an entry where a set of strings would
// cost tens, for manifests of millions of entries.
class TakenPaths {
 public:
  TakenPaths(const Listing& l, const LocalPath& local, size_t n, bool fold)
      : l_(l), local_(local), fold_(fold) {
    size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    slots_.assign(cap, 0);
  }
  // False when an earlier entry took the same local path already.
  bool take(uint32_t i, std::string_view rel) {
    const size_t mask = slots_.size() - 1;
    // Where names differ only in case for the system, they are compared
    // folded ("A.txt" and "a.txt" are one file there).
    const std::string folded = fold_ ? foldCase(rel) : std::string();
    const std::string_view key = fold_ ? std::string_view(folded) : rel;
    for (size_t s = std::hash<std::string_view>{}(key)&mask;; s = (s + 1) & mask) {
      if (slots_[s] == 0) {
        slots_[s] = i + 1;
        if (rel != local_.tail(l_.path(i))) moved_.emplace(i, rel);
        return true;
      }
      const std::string_view other = relOf(slots_[s] - 1);
      if (fold_ ? foldCase(other) == key : other == rel) return false;
    }
  }

 private:
  std::string_view relOf(uint32_t i) const {
    auto it = moved_.find(i);
    return it == moved_.end() ? local_.tail(l_.path(i)) : std::string_view(it->second);
  }
  const Listing& l_;
  const LocalPath& local_;
  const bool fold_;
  std::vector<uint32_t> slots_;  // entry + 1; 0: free
  // Local paths that are not the tail of the entry's own path ("x" of
  // "./x"): few.
  std::unordered_map<uint32_t, std::string> moved_;
};

}  // namespace

PullPlan planPull(FileSystem& fs, const Listing& manifest, const LocalPath& local,
                  const std::vector<std::string>& excludes, bool checksum, const Limits& limits) {
  PullPlan plan;
  const Exclusions ex(excludes);
  plan.manifestFiles = static_cast<int64_t>(manifest.size());
  // Looked at as it will be written: beneath the folder (made by the
  // command before; when it is missing, nothing is here).
  Result<std::unique_ptr<Folder>> root = fs.openFolder(local.dest(), true);
  Landing at;
  std::string missing;
  TakenPaths taken(manifest, local, manifest.size(), namesFoldCase());
  for (uint32_t i = 0; i < manifest.size(); ++i) {
    const std::string_view path = manifest.path(i);
    const int64_t size = manifest.fileSize(i);
    if (!ex.empty() && ex.excluded(path)) continue;
    // Refused entries are to fetch, without a look at the disk, and each
    // fails when the jobs are made. A negative size can only be a broken
    // manifest; such an entry fails rather than reach the part arithmetic.
    std::optional<Refusal::Why> why;
    std::string rel;
    if (size < 0) {
      why = Refusal::Why::negativeSize;
    } else if (local.refused(path)) {
      why = Refusal::Why::outside;
    } else {
      rel = local.rel(path);
      // Two entries on one local file ("x" and "./x") would write each
      // other's bytes under one verified claim: the first one wins.
      if (localNameProblem(rel) != nullptr)
        why = Refusal::Why::badName;
      else if (!taken.take(i, rel))
        why = Refusal::Why::sameLocalFile;
    }
    if (why) {
      plan.toFetch.push_back(i);
      plan.refused.push_back({i, *why});
      addSize(plan.bytes, size);
      continue;
    }
    if (root && alreadyHere(**root, at, missing, rel, manifest, i, checksum)) {
      ++plan.alreadyHere;
      continue;
    }
    plan.toFetch.push_back(i);
    addSize(plan.bytes, size);
    if (size < limits.LargeFile)
      plan.small.push_back(i);
    else
      plan.large.push_back(i);
  }
  return plan;
}

std::string refusalText(const Refusal& r, const Listing& manifest, const LocalPath& local) {
  switch (r.why) {
    case Refusal::Why::negativeSize:
      return fmt::format("the bridge gave a negative size ({})", manifest.fileSize(r.entry));
    case Refusal::Why::outside:
      return "refused: the path leads outside the destination folder";
    case Refusal::Why::badName:
      return fmt::format("refused: {}", localNameProblem(local.rel(manifest.path(r.entry))));
    case Refusal::Why::sameLocalFile:
      return fmt::format("refused: another entry of the manifest lands on the same local file ({})",
                         local.rel(manifest.path(r.entry)));
  }
  return "refused";
}

}  // namespace qv
