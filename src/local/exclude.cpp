/*
 * Compiles the patterns into rules once, then tests each path against them until one matches.
 */
#include "local/exclude.h"

#include <algorithm>

namespace qv {

Exclusions::Exclusions(const std::vector<std::string>& patterns, bool backslashSeparates) {
  rules_.reserve(patterns.size());
  for (std::string p : patterns) {
    if (backslashSeparates) std::replace(p.begin(), p.end(), '\\', '/');
    std::string prefix;
    // Taken after the separators are changed, so "logs\*" can also yield "logs/"; the kept slash
    // stops "logs2/a" from matching.
    if (p.size() >= 2 && p.ends_with("/*")) prefix = p.substr(0, p.size() - 1);
    rules_.push_back({Glob(p), std::move(prefix)});
  }
}

bool Exclusions::excluded(std::string_view rel) const {
  const size_t slash = rel.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  for (const Rule& r : rules_) {
    if (r.glob.match(rel)) return true;
    // Equal sizes mean rel has no slash and was already tried whole.
    if (last.size() != rel.size() && r.glob.match(last)) return true;
    if (!r.prefix.empty() && rel.starts_with(r.prefix)) return true;
  }
  return false;
}

// Builds all rules anew on each call; for many paths, keep an Exclusions.
bool excluded(std::string_view rel, const std::vector<std::string>& patterns) {
  return Exclusions(patterns).excluded(rel);
}

}  // namespace qv
