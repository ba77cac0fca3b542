// Where remote paths land locally, which ones are refused, what a done list
// says, and how the manifest is compared with the local folder.
#include <gtest/gtest.h>

#include <map>

#include "hash/sha256.h"
#include "local/part_file.h"
#include "support/tempdir.h"
#include "transfer/pull.h"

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

TEST(DoneList, Parse) {
  struct Case {
    std::string text;
    std::set<int64_t> want;
  } cases[] = {
      {"3 0 1 ", {0, 1, 3}},
      {"", {}},
      {"  \n", {}},
      {"0 x 2 1.5 -1 9999 ", {-1, 0, 2, 9999}},
      {"0\t1\n2 ", {0, 1, 2}},
      {"0 1 12", {0, 1}},  // a list cut short while written: "12" may be "123 "
      {"7", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDoneList(c.text), c.want) << "[" << c.text << "]";
  EXPECT_EQ(formatDoneList({3, 0, 1}), "0 1 3 ");
  EXPECT_EQ(parseDoneList(formatDoneList({5, 2})), (std::set<int64_t>{2, 5}));
}

Entry entry(std::string path, int64_t size, std::optional<std::string> sha = {}) {
  Entry e;
  e.Path = std::move(path);
  e.Size = size;
  e.Sha256 = std::move(sha);
  return e;
}

std::vector<std::string> paths(const Listing& l, const std::vector<uint32_t>& v) {
  std::vector<std::string> out;
  for (uint32_t i : v) out.emplace_back(l.path(i));
  return out;
}

TEST(PullPlan, ComparesWithTheLocalFolder) {
  qvtest::TempDir d;
  const std::string dest = d.str();
  qvtest::writeFile(d.path() / "same", "12345");
  qvtest::writeFile(d.path() / "samesize", "abcde");
  qvtest::writeFile(d.path() / "nodigest", "abcde");
  qvtest::writeFile(d.path() / "shorter", "abc");
  std::filesystem::create_directories(d.path() / "dir");
  const std::string sha = sha256Hex("12345", 5);
  Limits lim;
  lim.LargeFile = 100;
  const Listing manifest = Listing::of({
      entry("same", 5, sha),
      entry("samesize", 5, sha),
      entry("nodigest", 5),
      entry("shorter", 5),
      entry("missing", 100),
      entry("x.tmp", 1),
      entry("../evil", 5),
      entry("neg", -3),
      entry("dir", 4096),
      entry("big-1", 99),
  });
  const LocalPath local(dest, "");

  PullPlan p = planPull(localFileSystem(), manifest, local, {"*.tmp"}, false, lim);
  EXPECT_EQ(p.manifestFiles, 10);
  EXPECT_EQ(p.alreadyHere, 3);  // same, samesize, nodigest
  EXPECT_EQ(paths(manifest, p.toFetch),
            (std::vector<std::string>{"shorter", "missing", "../evil", "neg", "dir", "big-1"}));
  std::vector<std::string> refused;
  for (const Refusal& r : p.refused) refused.emplace_back(manifest.path(r.entry));
  EXPECT_EQ(refused, (std::vector<std::string>{"../evil", "neg"}));
  EXPECT_EQ(paths(manifest, p.small), (std::vector<std::string>{"shorter", "big-1"}));
  EXPECT_EQ(paths(manifest, p.large), (std::vector<std::string>{"missing", "dir"}));
  EXPECT_EQ(p.bytes,
            5 + 100 + 5 + 4096 + 99);  // a refused path counts; a negative size adds nothing

  p = planPull(localFileSystem(), manifest, local, {"*.tmp"}, true, lim);
  EXPECT_EQ(p.alreadyHere, 2);  // samesize differs by content; nodigest cannot be checked
  EXPECT_EQ(paths(manifest, p.small), (std::vector<std::string>{"samesize", "shorter", "big-1"}));

  lim.LargeFile = 0;  // every file is large
  p = planPull(localFileSystem(), manifest, local, {}, false, lim);
  EXPECT_TRUE(p.small.empty());
  EXPECT_EQ(p.large.size(), 5u);
}

TEST(PullPlan, EntriesOnOneLocalFileAndRefusedOnesAreCountedAndRefused) {
  qvtest::TempDir t;
  const Listing manifest = Listing::of({
      entry("x", 10),
      entry("./x", 20),
      entry("a/b", 1),
      entry("a//b", 2),
      entry("../evil", 30),
      entry("neg", -5),
      entry("c/./d/", 7),
      entry("here", 4),
      entry("big", 40),
      entry("lnk/f", 4),
  });
  qvtest::writeFile(t.path() / "dest/here", "four");
  // The same bytes, reached through a link on the way: not the file a pull
  // would write, so not here.
  qvtest::writeFile(t.path() / "dest/real/f", "four");
  t.symlink(t.str("dest/real"), "dest/lnk");
  Limits limits;
  limits.LargeFile = 15;
  const LocalPath local(t.str("dest"), "");
  const PullPlan plan = planPull(localFileSystem(), manifest, local, {}, false, limits);

  std::map<std::string, std::string> refused;
  for (const auto& r : plan.refused)
    refused[std::string(manifest.path(r.entry))] = refusalText(r, manifest, local);
  EXPECT_EQ(refused,
            (std::map<std::string, std::string>{
                {"./x", "refused: another entry of the manifest lands on the same local file (x)"},
                {"a//b",
                 "refused: another entry of the manifest lands on the same local file "
                 "(a/b)"},
                {"../evil", "refused: the path leads outside the destination folder"},
                {"neg", "the bridge gave a negative size (-5)"},
            }));
  EXPECT_EQ(plan.alreadyHere, 1);
  EXPECT_EQ(plan.toFetch.size(), 9u);
  // Every entry to fetch counts, refused ones too; a negative size adds
  // nothing.
  EXPECT_EQ(plan.bytes, 10 + 20 + 1 + 2 + 30 + 7 + 40 + 4);
  EXPECT_EQ(paths(manifest, plan.small), (std::vector<std::string>{"x", "a/b", "c/./d/", "lnk/f"}));
  EXPECT_EQ(paths(manifest, plan.large), std::vector<std::string>{"big"});
}

}  // namespace
}  // namespace qv
