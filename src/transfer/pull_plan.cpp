// The comparison of the bridge's manifest with the local folder.
#include <set>

#include <fmt/format.h>

#include "local/beneath.h"
#include "local/exclude.h"
#include "local/hash.h"
#include "transfer/pull.h"

namespace qv {
namespace {

// A regular file of the entry's size (and digest, when asked and known) at
// rel beneath the folder, looked at as a pull writes it: beneath the open
// folder, following no link. Anything else, a folder of the same "size" or a
// link to a file elsewhere included, is not the file.
bool alreadyHere(Folder& root, Landing& at, const std::string& rel, const Entry& e, bool checksum) {
  if (!landAt(root, rel, false, at)) return false;
  Result<FileInfo> st = at.folder->stat(at.name);
  if (!st || st->type != FileType::regular) return false;
  if (st->size != e.Size) return false;
  if (!checksum || !e.Sha256) return true;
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

}  // namespace

PullPlan planPull(FileSystem& fs, const std::vector<Entry>& manifest, const LocalPath& local,
                  const std::vector<std::string>& excludes, bool checksum, const Limits& limits) {
  PullPlan plan;
  const Exclusions ex(excludes);
  plan.manifestFiles = static_cast<int64_t>(manifest.size());
  // Looked at as it will be written: beneath the folder (made by the
  // command before; when it is missing, nothing is here).
  Result<std::unique_ptr<Folder>> root = fs.openFolder(local.dest(), true);
  Landing at;
  // The local paths taken so far. A view of the entry's own path where that
  // is its local path too (the usual case), else of a copy kept here.
  std::set<std::string_view> taken;
  std::vector<std::unique_ptr<std::string>> copies;
  for (const Entry& e : manifest) {
    if (!ex.empty() && ex.excluded(e.Path)) continue;
    // Refused entries are to fetch, without a look at the disk, and each
    // fails when the jobs are made. A negative size can only be a broken
    // manifest; such an entry fails rather than reach the part arithmetic.
    std::string why;
    std::string rel;
    if (e.Size < 0) {
      why = fmt::format("the bridge gave a negative size ({})", e.Size);
    } else if (local.refused(e.Path)) {
      why = "refused: the path leads outside the destination folder";
    } else {
      rel = local.rel(e.Path);
      // Two entries on one local file ("x" and "./x") would write each
      // other's bytes under one verified claim: the first one wins.
      std::string_view key = e.Path;
      if (rel != e.Path) key = *copies.emplace_back(std::make_unique<std::string>(rel));
      if (!taken.insert(key).second)
        why = fmt::format(
            "refused: another entry of the manifest lands on the same local file ({})", rel);
    }
    if (!why.empty()) {
      plan.toFetch.push_back(e);
      plan.refused.push_back({e, std::move(why)});
      addSize(plan.bytes, e.Size);
      continue;
    }
    if (root && alreadyHere(**root, at, rel, e, checksum)) {
      ++plan.alreadyHere;
      continue;
    }
    plan.toFetch.push_back(e);
    addSize(plan.bytes, e.Size);
    if (e.Size < limits.LargeFile)
      plan.small.push_back(e);
    else
      plan.large.push_back(e);
  }
  return plan;
}

}  // namespace qv
