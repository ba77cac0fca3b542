#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace qv
