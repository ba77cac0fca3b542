// What both systems share of the install: the download's names beside the
// executable, and the removal of downloads that an earlier update left.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/self_install.h"

namespace qv {
namespace {

// The six characters a temporary name ends with (mkostemp's set, and the
// Windows implementation's).
bool tempSuffix(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

std::string downloadPrefix(const std::string& exe) {
  return exe + ".new-";
}

void removeStaleDownloads(FileSystem& fs, const std::string& exe) {
  // Both separators: on Windows either may stand in the path; elsewhere a
  // "\" in a folder's name only makes this look in no folder at all.
  const size_t cut = exe.find_last_of("/\\");
  if (cut == std::string::npos) return;
  const std::string dir = exe.substr(0, cut == 0 ? 1 : cut);
  const std::string prefix = downloadPrefix(exe.substr(cut + 1));
  auto entries = fs.list(dir);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (!e.name.starts_with(prefix) || !tempSuffix(std::string_view(e.name).substr(prefix.size())))
      continue;
    const std::string path = exe.substr(0, cut + 1) + e.name;
    // Asked of the name itself (a link is a link), so that a file of
    // another user, or a link someone planted, is never removed.
    auto st = fs.stat(path);
    if (st && st->type == FileType::regular && st->ownedByMe) (void)fs.remove(path);
  }
}

}  // namespace qv
