// The comparison of the bridge's manifest with the local folder.
#include "local/exclude.h"
#include "local/hash.h"
#include "transfer/pull.h"

namespace qv {
namespace {

// A regular file of the entry's size (and digest, when asked and known) at
// the entry's local path. Anything else, a folder of the same "size"
// included, is not the file.
bool alreadyHere(FileSystem& fs, const Entry& e, const std::string& path, bool checksum) {
  Result<FileInfo> st = fs.statFollow(path);
  if (!st || st->type != FileType::regular) return false;
  if (st->size != e.Size) return false;
  if (!checksum || !e.Sha256) return true;
  Result<std::string> sha = sha256File(fs, path);
  return sha && *sha == *e.Sha256;
}

}  // namespace

PullPlan planPull(FileSystem& fs, const std::vector<Entry>& manifest, const LocalPath& local,
                  const std::vector<std::string>& excludes, bool checksum, const Limits& limits) {
  PullPlan plan;
  const Exclusions ex(excludes);
  plan.manifestFiles = static_cast<int64_t>(manifest.size());
  for (const Entry& e : manifest) {
    if (!ex.empty() && ex.excluded(e.Path)) continue;
    // A negative size can only be a broken manifest; such an entry fails
    // like a refused path rather than reach the part arithmetic.
    if (local.refused(e.Path) || e.Size < 0) {
      plan.toFetch.push_back(e);
      plan.refused.push_back(e);
      continue;
    }
    if (alreadyHere(fs, e, local(e.Path), checksum)) {
      ++plan.alreadyHere;
      continue;
    }
    plan.toFetch.push_back(e);
    // Sizes are the bridge's word: absurd ones must not wrap the total.
    if (__builtin_add_overflow(plan.bytes, e.Size, &plan.bytes)) plan.bytes = INT64_MAX;
    if (e.Size < limits.LargeFile)
      plan.small.push_back(e);
    else
      plan.large.push_back(e);
  }
  return plan;
}

}  // namespace qv
