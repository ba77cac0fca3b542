#include "platform/fs_walk.h"

#include <memory>
#include <vector>

namespace qv {
namespace {

// false: the visitor asked to stop.
Result<bool> walkBelow(Folder& dir, const std::string& prefix, const WalkVisit& visit) {
  Result<std::vector<DirEntry>> entries = dir.list();
  if (!entries) return std::unexpected(entries.error());
  for (const DirEntry& e : *entries) {
    const std::string rel = prefix.empty() ? e.name : prefix + "/" + e.name;
    if (!visit(rel, dir, e)) return false;
    if (e.type != FileType::folder) continue;
    // Opened by name beneath dir: a folder swapped for a link since the
    // listing is refused (ENOTDIR), not entered.
    Result<std::unique_ptr<Folder>> sub = dir.openFolder(e.name, false);
    if (!sub) return std::unexpected(sub.error());
    Result<bool> more = walkBelow(**sub, rel, visit);
    if (!more || !*more) return more;
  }
  return true;
}

}  // namespace

Status walk(Folder& top, const WalkVisit& visit) {
  Result<bool> done = walkBelow(top, "", visit);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace qv
