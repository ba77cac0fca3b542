#include "transfer/push_paths.h"

#include <algorithm>

#include "local/index.h"
#include "platform/absolute_path.h"

namespace qv {

std::string RemotePath::operator()(std::string_view rel) const {
  if (prefix_.empty()) return std::string(rel);
  std::string s;
  s.reserve(prefix_.size() + 1 + rel.size());
  s += prefix_;
  s += '/';
  s += rel;
  return s;
}

std::string remotePrefix(const std::string& to, const std::string& absPath, bool isFolder) {
  std::string p = to;
  if (p.empty() && isFolder) {
    // The folder's own name; a root ("/", or a drive's "C:/") has none.
    std::string_view a = absPath;
    while (!a.empty() && a.back() == '/') a.remove_suffix(1);
    if (a.size() == 2 && a[1] == ':') a = {};
    size_t slash = a.rfind('/');
    p = std::string(slash == std::string_view::npos ? a : a.substr(slash + 1));
  }
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t b = p.find_first_not_of('/');
  if (b == std::string::npos) return "";
  size_t e = p.find_last_not_of('/');
  return p.substr(b, e - b + 1);
}

std::string absolutePath(const std::string& p) {
  std::string out = cleanPath(absoluteLocalPath(p));
  // A drive's root keeps its "/": "Q:" alone names the drive's current
  // folder, not its root.
  if (out.size() == 2 && out[1] == ':') out += '/';
  return out;
}

}  // namespace qv
