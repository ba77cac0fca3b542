// How a pull compares the manifest with the local folder.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hash/sha256.h"
#include "support/tempdir.h"
#include "transfer/pull.h"

namespace qv {
namespace {

// Without a sha the entry carries no digest, which leaves a pull only the size to compare.
Entry entry(std::string path, int64_t size, std::optional<std::string> sha = {}) {
  Entry e;
  e.Path = std::move(path);
  e.Size = size;
  e.Sha256 = std::move(sha);
  return e;
}

// Turns a plan's indexes back into manifest paths in the order given, so the expectations below
// check order as well as membership.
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
  // Both "same" and "samesize" carry this digest, but the local "samesize" holds other bytes of
  // equal length, so only a content check tells them apart.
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

  // The pattern takes x.tmp out of the plan, yet it still counts in manifestFiles: 3 already here,
  // 6 to fetch and 1 excluded make 10.
  PullPlan p = planPull(localFileSystem(), manifest, local, {"*.tmp"}, false, lim);
  EXPECT_EQ(p.manifestFiles, 10);
  EXPECT_EQ(p.alreadyHere, 3);  // same, samesize, nodigest
  // toFetch keeps refused entries too; its 6 are the 2 small, 2 large and 2 refused ones checked
  // below.
  EXPECT_EQ(paths(manifest, p.toFetch),
            (std::vector<std::string>{"shorter", "missing", "../evil", "neg", "dir", "big-1"}));
  std::vector<std::string> refused;
  for (const Refusal& r : p.refused) refused.emplace_back(manifest.path(r.entry));
  EXPECT_EQ(refused, (std::vector<std::string>{"../evil", "neg"}));
  EXPECT_EQ(paths(manifest, p.small), (std::vector<std::string>{"shorter", "big-1"}));
  // The limit itself is large: 100 bytes goes here, 99 to small. "dir" is fetched because a local
  // folder is no match for a file entry.
  EXPECT_EQ(paths(manifest, p.large), (std::vector<std::string>{"missing", "dir"}));
  EXPECT_EQ(p.bytes,
            5 + 100 + 5 + 4096 + 99);  // a refused path counts; a negative size adds nothing

  // With the flag true, digests are compared as well as sizes, so "samesize" moves to the fetch
  // list, in its manifest place before "shorter".
  p = planPull(localFileSystem(), manifest, local, {"*.tmp"}, true, lim);
  EXPECT_EQ(p.alreadyHere, 2);  // samesize differs by content; nodigest cannot be checked
  EXPECT_EQ(paths(manifest, p.small), (std::vector<std::string>{"samesize", "shorter", "big-1"}));

  lim.LargeFile = 0;  // every file is large
  // With no pattern x.tmp joins in, so the five are shorter, missing, x.tmp, dir and big-1;
  // refused entries stay out of large.
  p = planPull(localFileSystem(), manifest, local, {}, false, lim);
  EXPECT_TRUE(p.small.empty());
  EXPECT_EQ(p.large.size(), 5u);
}

TEST(PullPlan, EntriesOnOneLocalFileAndRefusedOnesAreCountedAndRefused) {
  qvtest::TempDir t;
  // Different spellings can name one local file: the first entry keeps it and the later one is
  // refused, even where the sizes differ.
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

  // Keyed by path, so this checks each refusal's text but not the order.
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
  // Only "here" is left out of the ten.
  EXPECT_EQ(plan.toFetch.size(), 9u);
  // Every entry to fetch counts, refused ones too; a negative size adds
  // nothing.
  EXPECT_EQ(plan.bytes, 10 + 20 + 1 + 2 + 30 + 7 + 40 + 4);
  // "c/./d/" is accepted and keeps its manifest spelling; "./x" with 20 bytes would be large, but
  // a refused entry is in neither list.
  EXPECT_EQ(paths(manifest, plan.small), (std::vector<std::string>{"x", "a/b", "c/./d/", "lnk/f"}));
  EXPECT_EQ(paths(manifest, plan.large), std::vector<std::string>{"big"});
}

}  // namespace
}  // namespace qv
