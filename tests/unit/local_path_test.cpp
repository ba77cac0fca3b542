// Where remote paths land locally, and which ones are refused.
#include <gtest/gtest.h>

#include <string>

#include "local/local_path.h"

namespace qv {
namespace {

TEST(LocalPath, Mapping) {
  struct Case {
    std::string from, remote, want;
  } cases[] = {
      {"", "x/y", "D/x/y"},
      {"", "/x/y", "D/x/y"},
      {"", "a/../b", "D/b"},
      {"", "a//b/./c", "D/a/b/c"},
      {"/data/", "data/a/b.txt", "D/a/b.txt"},
      {"data", "data/a/b.txt", "D/a/b.txt"},
      {"data", "database/x", "D/base/x"},  // the prefix is taken off byte-wise
      {"data", "other/x", "D/other/x"},
      {"//a/b//", "a/b/c", "D/c"},
      {"Données été", "Données été/a.txt", "D/a.txt"},
      {"名前 テスト/", "名前 テスト/Отчёт/b – €.txt", "D/Отчёт/b – €.txt"},
      {"", "//srv", "D/srv"},  // a host without a share is no volume
      {"", "///srv/share/x", "D/srv/share/x"},
      {"data", "data//srv/share/x", "D/srv/share/x"},  // one "/" after the prefix goes
  };
  for (const auto& c : cases) {
    LocalPath lp("D", c.from);
    EXPECT_FALSE(lp.refused(c.remote)) << c.from << " " << c.remote;
    EXPECT_EQ(lp(c.remote), c.want) << c.from << " " << c.remote;
  }
  EXPECT_EQ(LocalPath("/dst/", "")("a"), "/dst/a");
}

TEST(LocalPath, Refused) {
  struct Case {
    std::string from, remote;
    bool refused;
  } cases[] = {
      {"", "../evil", true},
      {"", "a/../../evil", true},
      {"", "..", true},
      {"", "", true},
      {"", "/", true},
      {"", ".", true},
      {"", "a/..", true},
      {"", "C:/evil", true},
      {"", "c:evil", true},
      {"", std::string("a\0b", 3), true},
      {"", "//srv/share/b.txt", true},  // a volume name (a share) on Windows
      {"", "\\\\srv\\share\\b.txt", true},
      {"", "//./C:/x", true},
      {"data", "data///srv/share/x", true},
      {"data", "data", true},  // the --from folder itself
      {"data", "data/", true},
      {"data", "data/../x", true},
      {"", "..a/b", false},
      {"", "a/...", false},
      {"", "a/../b", false},
      {"", "1:x", false},
      {"", "/abs", false},  // the join absorbs the leading "/"
      {"data", "data/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalPath("D", c.from).refused(c.remote), c.refused)
        << c.from << " [" << c.remote << "]";
  }
}

}  // namespace
}  // namespace qv
