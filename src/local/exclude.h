#pragma once
// The user's exclusion patterns (--exclude), applied to local paths while
// indexing and to remote paths on pull, so both sides follow one rule set.
// Patterns are tried in order; a path is excluded when a pattern
//   1. matches the whole relative path, or
//   2. matches its last element (so "*.tmp" and "cache" act at any depth), or
//   3. ends with "/*" and the path begins with the pattern less its final
//      "*" (a plain text test: "logs/*" excludes everything below a top-level
//      "logs" folder, but not the folder itself).
// Where "\" separates folders (Windows), a "\" in a pattern is a "/": there
// a pattern is written as the system writes paths, and a character that
// needs escaping is put in a class instead ("[*]").
#include <string>
#include <string_view>
#include <vector>

#include "local/glob.h"
#include "platform/separators.h"

namespace qv {

class Exclusions {
 public:
  explicit Exclusions(const std::vector<std::string>& patterns,
                      bool backslashSeparates = qv::backslashSeparates());

  bool empty() const { return rules_.empty(); }
  // rel: "/"-separated, relative, without leading or trailing "/".
  bool excluded(std::string_view rel) const;

 private:
  struct Rule {
    Glob glob;
    std::string prefix;  // rule 3: the pattern less its final "*"; empty when none
  };
  std::vector<Rule> rules_;
};

bool excluded(std::string_view rel, const std::vector<std::string>& patterns);

}  // namespace qv
