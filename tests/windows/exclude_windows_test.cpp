// Exclusion patterns as a Windows user types them: "\" between folders, as
// in every path on that system, is "/" (a Windows name cannot hold "\").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local/exclude.h"

namespace qv {
namespace {

TEST(WindowsExcluded, BackslashSeparatesFolders) {
  struct Case {
    const char* rel;
    const char* pattern;
    bool want;
  } cases[] = {
      {".git/config", ".git\\*", true},
      {".git/objects/ab/cd", ".git\\*", true},
      {".git", ".git\\*", false},
      {"Отчёт 2026/черновик/план.docx", "Отчёт 2026\\черновик\\*", true},
      {"a/b/c.tmp", "a\\*\\c.tmp", true},
      {"a/b/c.tmp", "*.tmp", true},
      // a class still escapes what "\" would have: "[*]" is a literal star
      {"notes/*.txt", "notes\\[*].txt", true},
      {"notes/a.txt", "notes\\[*].txt", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(excluded(c.rel, std::vector<std::string>{c.pattern}), c.want)
        << c.rel << " with '" << c.pattern << "'";
}

}  // namespace
}  // namespace qv
