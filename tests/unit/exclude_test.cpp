#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local/exclude.h"

namespace qv {
namespace {

TEST(Excluded, Table) {
  using P = std::vector<std::string>;
  struct Case {
    const char* rel;
    P patterns;
    bool want;
  } cases[] = {
      {"a/b", {}, false},
      // rule 2: the last element, at any depth
      {"a.tmp", {"*.tmp"}, true},
      {"x/y/a.tmp", {"*.tmp"}, true},
      {"x/a.tmp/y", {"*.tmp"}, false},  // a folder at any depth is caught when it is met
      {"a.tmp", {"*.TMP"}, false},
      {"tmp", {"tmp"}, true},
      {"a/b/tmp", {"tmp"}, true},
      {"a/tmpx", {"tmp"}, false},
      // rule 1: the whole path
      {"a/b/c.txt", {"a/*/c.txt"}, true},
      {"a/b/c.txt", {"b/c.txt"}, false},
      // rule 3: "dir/*" covers everything below a top-level dir, not dir itself
      {"logs/x", {"logs/*"}, true},
      {"logs/a/b/c", {"logs/*"}, true},
      {"logs", {"logs/*"}, false},
      {"x/logs/y", {"logs/*"}, false},
      {".git/objects/ab", {".git/*"}, true},
      {".git", {".git/*"}, false},
      {"a", {"/*"}, false},
      // malformed: rules 1 and 2 never match, rule 3 still does
      {"[a", {"[a"}, false},
      {"x/[a", {"[a"}, false},
      {"[a/x", {"[a/*"}, true},
      // any pattern of the list may decide
      {"a/b", {"nomatch", "b"}, true},
      {"a/b", {"nomatch", "[b"}, false},
  };
  for (const auto& c : cases) {
    std::string ps;
    for (const auto& p : c.patterns) ps += "'" + p + "' ";
    EXPECT_EQ(excluded(c.rel, c.patterns), c.want) << c.rel << " with " << ps;
  }
}

TEST(Excluded, BackslashIsASeparatorOnlyWhereTheSystemSaysSo) {
  struct Case {
    const char* rel;
    const char* pattern;
    bool windows, posix;  // excluded where "\" separates folders, and where it escapes
  } cases[] = {
      {".git/config", ".git\\*", true, false},
      {".git*", ".git\\*", false, true},  // POSIX: an escaped "*" is a star
      {"Отчёт/план €.txt", "Отчёт\\*.txt", true, false},
      {"a\\b.txt", "a\\\\b.txt", false, true},  // POSIX: a name may hold "\"
      {"logs/x", "logs/*", true, true},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> p{c.pattern};
    EXPECT_EQ(Exclusions(p, true).excluded(c.rel), c.windows)
        << c.rel << " with '" << c.pattern << "', \\ a separator";
    EXPECT_EQ(Exclusions(p, false).excluded(c.rel), c.posix)
        << c.rel << " with '" << c.pattern << "', \\ an escape";
  }
}

}  // namespace
}  // namespace qv
