#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local/exclude.h"
#include "local/glob.h"

namespace qv {
namespace {

TEST(Glob, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      // literals, whole text, case-sensitive
      {"abc", "abc", true},
      {"abc", "ab", false},
      {"abc", "abcd", false},
      {"A", "a", false},
      {"", "", true},
      {"", "a", false},
      // star: any run without "/"
      {"*", "", true},
      {"*", "abc", true},
      {"*", "a/b", false},
      {"a*", "a", true},
      {"*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyyd", false},
      {"a*b", "a/b", false},
      {"*/b", "a/b", true},
      {"*/*", "a/b", true},
      {"a/*", "a/b/c", false},
      {"**", "a/b", false},
      {"*.tmp", "x.tmp", true},
      {"*.tmp", ".tmp", true},
      // question mark: one character (code point) but "/"
      {"?", "a", true},
      {"?", "", false},
      {"?", "/", false},
      {"?", "\xc3\xa9", true},  // é is one character of two bytes
      {"??", "\xc3\xa9", false},
      {"a?c", "abc", true},
      // classes
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[^a]", "/", true},  // only * and ? refuse "/"
      {"[a-cx-z]", "y", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[a\\-z]", "-", true},
      {"[a\\-z]", "b", false},
      {"[-a]", "-", true},
      {"[z-a]", "m", false},
      {"[\xc3\xa9-\xc3\xaa]", "\xc3\xaa", true},
      {"[^\xc3\xa9]", "\xc3\xa9", false},
      {"[ab]", "ab", false},
      // escapes
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a\\?", "a?", true},
      {"\\[a]", "[a]", true},
      {"\\a", "a", true},
      // malformed patterns match nothing, not even their own text
      {"[a", "[a", false},
      {"[a", "a", false},
      {"[", "[", false},
      {"[]a]", "a", false},
      {"[]a]", "]", false},
      {"[^]", "a", false},
      {"[a-]", "a", false},
      {"[a-]", "-", false},
      {"[\\", "\\", false},
      {"a\\", "a\\", false},
      {"a\\", "a", false},
      {"*[a", "x[a", false},
      // bytes that are not UTF-8 are characters matching only themselves
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"?", "\xff", true},
      {"a?", "a\xc3", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(globMatch(c.pattern, c.text), c.want)
        << "'" << c.pattern << "' vs '" << c.text << "'";
}

TEST(Glob, ManyStarsDoNotBlowUp) {
  // A backtracking matcher takes exponential time here.
  std::string text(200, 'a');
  EXPECT_FALSE(globMatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", text));
  EXPECT_TRUE(globMatch("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*", text));
}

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
