// The pull command against the local bridge: a fresh pull and its rerun, the
// comparison options, the plan output, dry runs, hostile manifests and the
// command's errors.
#include <gtest/gtest.h>

#include <map>

#include "core/units.h"
#include "integration/pull_fixture.h"

using qv::api::Route;

namespace pulltest {
namespace {

// One file of the bridge's box, used twice: put there before the pull, then compared with the
// local copy after it.
struct Seed {
  std::string path;
  std::string bytes;
  int64_t mtime;
};

// A box with what trips a pull up: empty files, nested folders, names that
// need escaping, files on both sides of the large-file size, several batches.
std::vector<Seed> mixedBox() {
  // The sizes 3999 and 4000 sit on either side of the large-file size: the first still travels in
  // a batch, the second already goes in parts. The mtimes all differ, so a file given another's
  // time, or the time of the pull, is noticed.
  std::vector<Seed> v = {
      {"empty.txt", "", 1600000000},
      {"a/b/c/deep.bin", bytesOf(100, 1), 1600000100},
      {"a/empty-in-folder", "", 1600000200},
      {"odd names/sp ace+plus%25&amp;#hash?q=1 grüße.txt", bytesOf(321, 2), 1600000300},
      {"just-below", bytesOf(3999, 3), 1600000400},
      {"at-limit", bytesOf(4000, 4), 1600000500},
      {"big/large.bin", bytesOf(10500, 5), 1600000600},
  };
  // Sizes run from 0 to 950 in steps of 50, so many/f0 is a third empty file. With the seven
  // above, the box holds 27 files and 28420 bytes.
  for (int i = 0; i < 20; ++i)
    v.push_back({"many/f" + std::to_string(i), bytesOf(50 * i, 10 + i), 1600001000 + i});
  return v;
}

TEST_F(PullTest, FreshPullIsExactAndRerunFetchesNothing) {
  int64_t total = 0;
  for (const auto& s : mixedBox()) {
    put(s.path, s.bytes, s.mtime);
    total += static_cast<int64_t>(s.bytes.size());
  }
  const auto n = mixedBox().size();

  // Nothing is in dest yet, so every file must be counted as one to fetch; that is why n stands
  // twice in the plan line below.
  auto st = pull({dest});
  ASSERT_TRUE(st) << st.error().message() << console.errText();
  const std::string err = console.errText();
  EXPECT_TRUE(err.starts_with(
      fmt::format("{} files on the bridge; 0 already here; {} to fetch ({}); 6 streams\n", n, n,
                  qv::fmtBytes(total))))
      << err;
  // The return and the erase code wipe the progress line before the summary takes its place. The
  // elapsed time is part of the text, so this matches only a run reported as 0s.
  EXPECT_TRUE(err.ends_with(fmt::format(
      "\r\033[Kfetched {} files ({}) in 0s, every file verified\n", n, qv::fmtBytes(total))))
      << err;
  EXPECT_EQ(err.find("failed"), std::string::npos);

  // The box is built anew here, so bytesOf must give the same bytes for the same arguments, or
  // this comparison means nothing.
  for (const auto& s : mixedBox()) {
    const std::string p = dest + "/" + s.path;
    EXPECT_EQ(qvtest::readFile(p), s.bytes) << s.path;
    EXPECT_EQ(mtimeOf(p), s.mtime) << s.path;
  }
  // Names used while a download is under way must be gone from the finished tree, in subfolders
  // too.
  for (const auto& f : tree(dest)) EXPECT_EQ(f.find(".quorvel"), std::string::npos) << f;
  // Large files went in parts (1000 bytes), the rest in batches of at most 8.
  EXPECT_EQ(srv->log().count(Route::Download), 4 + 11);
  // A lower bound, not an exact count: 25 files are below the large-file size, and even without
  // the three empty ones, 22 files at 8 a batch need three requests.
  EXPECT_GE(srv->log().count(Route::DownloadBatch), 3);

  // One report for the whole pull, not one for each stream or request, with the totals of what was
  // fetched.
  auto reports = srv->doneReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].route, Route::DownloadDone);
  EXPECT_EQ(reports[0].bytes, total);
  EXPECT_EQ(reports[0].files, static_cast<int64_t>(n));
  EXPECT_EQ(reports[0].body, fmt::format("{{\"bytes\":{},\"files\":{}}}", total, n));

  // Forgets the first pull's requests so that the zero counts below speak for the rerun alone. The
  // done reports outlast this: the one still found at the end is the first pull's.
  srv->log().clear();
  st = pull({dest});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(
      console.errText(),
      fmt::format("{} files on the bridge; {} already here; 0 to fetch (0 B); 6 streams\n", n, n) +
          "\r\033[K  0.0%  0 B of 0 B  0/0 files  0 B/s\r\033[Knothing to fetch; everything is "
          "already here\n");
  EXPECT_EQ(srv->log().count(Route::DownloadBatch), 0);
  EXPECT_EQ(srv->log().count(Route::Download), 0);
  EXPECT_EQ(srv->doneReports().size(), 1u);  // no report when nothing was fetched
}

TEST_F(PullTest, ChecksumRefetchesSameSizeContentAndExcludesCountOnlyOnTheBridge) {
  put("keep.txt", "bridge content");
  put("logs/x.log", "log");
  put("skip/inner/y.txt", "skipped");
  put("skip.txt", "top");
  // Both texts are 14 bytes long, so a comparison by size cannot tell them apart.
  qvtest::writeFile(dest + "/keep.txt", "local content!");  // same size, other bytes

  auto st = pull({dest, "--exclude", "*.log", "--exclude", "skip/*"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(console.errText().starts_with(
      "4 files on the bridge; 1 already here; 1 to fetch (3 B); 6 streams\n"))
      << console.errText();
  EXPECT_EQ(qvtest::readFile(dest + "/keep.txt"), "local content!");
  EXPECT_EQ(qvtest::readFile(dest + "/skip.txt"), "top");
  EXPECT_FALSE(fs::exists(dest + "/logs"));
  EXPECT_FALSE(fs::exists(dest + "/skip"));

  // Now the roles swap: skip.txt is here from the first run, and keep.txt is fetched for its
  // differing content, 14 bytes.
  st = pull({dest, "--checksum", "--exclude", "*.log", "--exclude", "skip/*"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(console.errText().starts_with(
      "4 files on the bridge; 1 already here; 1 to fetch (14 B); 6 streams\n"))
      << console.errText();
  EXPECT_EQ(qvtest::readFile(dest + "/keep.txt"), "bridge content");
}

TEST_F(PullTest, DryRunListsCreatesTheFolderAndSendsNothing) {
  put("a.txt", "12345");
  put("big.bin", bytesOf(5000, 1));
  auto st = pull({dest, "--dry-run"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(console.errText(),
            "2 files on the bridge; 0 already here; 2 to fetch (5.0 kB); 6 streams\n");
  // The list goes to standard output and the plan line to standard error, so the list can be piped
  // on its own.
  EXPECT_EQ(console.outText(), "a.txt 5\nbig.bin 5000\n");
  EXPECT_TRUE(fs::is_directory(dest));
  EXPECT_TRUE(tree(dest).empty());
  EXPECT_EQ(srv->log().count(Route::DownloadBatch), 0);
  EXPECT_EQ(srv->log().count(Route::Download), 0);
  EXPECT_TRUE(srv->doneReports().empty());

  // With --json the plan becomes an event on standard output, ahead of the same plain list, and
  // standard error stays empty.
  st = pull({dest, "--dry-run", "--json"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(console.errText(), "");
  EXPECT_EQ(console.outText(),
            "{\"already_here\":0,\"bytes\":5005,\"event\":\"plan\",\"files\":2,\"to_fetch\":2}\n"
            "a.txt 5\nbig.bin 5000\n");
}

// The stream count is the smaller of --workers and the token's cap, with 6 when the option is
// absent. A cap only lowers: 8 becomes 4, while 2 stays 2.
TEST_F(PullTest, PlanLineCountsAndStreamCap) {
  struct Case {
    const char* name;
    std::string token;
    std::vector<std::string> extra;
    std::string want;
  } cases[] = {
      {"empty box, defaults",
       kOut,
       {},
       "0 files on the bridge; 0 already here; 0 to fetch (0 B); 6 streams\n"},
      {"no cap keeps 8",
       kOut,
       {"--workers", "8"},
       "0 files on the bridge; 0 already here; 0 to fetch (0 B); 8 streams\n"},
      {"cap 4 lowers 8",
       kCapped,
       {"--workers", "8"},
       "0 files on the bridge; 0 already here; 0 to fetch (0 B); 4 streams\n"},
      {"cap 4 keeps 2",
       kCapped,
       {"--workers", "2"},
       "0 files on the bridge; 0 already here; 0 to fetch (0 B); 2 streams\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {dest};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto st = pull(args, c.token);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_TRUE(console.errText().starts_with(c.want)) << c.name << ": " << console.errText();
    EXPECT_TRUE(console.errText().ends_with("nothing to fetch; everything is already here\n"))
        << c.name;
  }
}

TEST_F(PullTest, JsonRunWritesPlanProgressAndDoneEvents) {
  put("a.txt", "abc");
  auto st = pull({dest, "--json"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(console.errText(), "");
  const std::string out = console.outText();
  EXPECT_TRUE(out.starts_with(
      "{\"already_here\":0,\"bytes\":3,\"event\":\"plan\",\"files\":1,\"to_fetch\":1}\n"))
      << out;
  // The done event carries the same sentence a terminal run ends with. Matching a fragment leaves
  // the lines between plan and done free to vary.
  EXPECT_NE(out.find("\"event\":\"done\",\"failed\":0,\"files\":1,\"message\":\"fetched 1 files (3 "
                     "B) in 0s, every file verified\""),
            std::string::npos)
      << out;
}

TEST_F(PullTest, FromFolderIsEscapedAndTakenOffTheLocalPaths) {
  put("my data/x/1.txt", "one");
  put("my data/2.txt", "two");
  put("other/3.txt", "three");
  for (const char* from : {"/my data/", "my data"}) {
    // Without this the second spelling would find its files already here and fetch nothing.
    fs::remove_all(dest);
    srv->log().clear();
    auto st = pull({dest, "--from", from});
    ASSERT_TRUE(st) << from << ": " << st.error().message();
    EXPECT_EQ(tree(dest), (std::vector<std::string>{"2.txt", "x", "x/1.txt"})) << from;
    EXPECT_EQ(qvtest::readFile(dest + "/x/1.txt"), "one");
    auto log = srv->log().entries();
    auto m = std::find_if(log.begin(), log.end(),
                          [](const auto& r) { return r.route == Route::Manifest; });
    ASSERT_NE(m, log.end());
    // The folder goes out as typed, slashes included, with only the escaping added: a space
    // becomes + and a slash %2F. Both spellings must still give the same local tree.
    EXPECT_EQ(m->query,
              std::string("box=out&path=") + (from[0] == '/' ? "%2Fmy+data%2F" : "my+data"));
  }
}

TEST_F(PullTest, CommandErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string token;
    std::string want;
  } cases[] = {
      {"no folder", {}, kOut, "usage: quorvel pull <folder> [--from <path>] [options]"},
      {"two folders", {"a", "b"}, kOut, "usage: quorvel pull <folder> [--from <path>] [options]"},
      {"unknown option", {"a", "--fast"}, kOut, "unknown option --fast"},
      {"option without value", {"a", "--from"}, kOut, "--from needs a value"},
      {"upload-only bridge", {"DEST"}, kInOnly, "this bridge has nothing to download"},
      {"unknown token", {"DEST"}, "qvb_nobody_000000000", "unknown token (HTTP 401)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    // DEST stands for the test's own folder, filled in here for the rows that get as far as asking
    // the bridge.
    for (const auto& a : c.args) args.push_back(a == "DEST" ? dest : a);
    auto st = pull(args, c.token);
    ASSERT_FALSE(st) << c.name;
    // Only the status is matched in this row, as the words around it may differ.
    if (std::string(c.name) == "unknown token")
      EXPECT_NE(st.error().message().find("(HTTP 401)"), std::string::npos) << st.error().message();
    else
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_FALSE(fs::exists(dest)) << c.name;  // nothing happens before the manifest
  }
  auto st = pull({dest, "--from", "no/such/folder"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("(HTTP 404)"), std::string::npos) << st.error().message();
}

TEST_F(PullTest, HostileManifestIsListedRefusedAndNothingLandsOutside) {
  put("ok/big.bin", bytesOf(4500, 7));  // large: travels alone, apart from the hostile batch
  srv->faults().hostileManifest(3);

  auto st = pull({dest, "--dry-run"});
  ASSERT_TRUE(st) << st.error().message();
  const std::string listed = console.outText();
  for (const auto& name : devbridge::hostileNames())
    EXPECT_NE(listed.find(name + " 5\n"), std::string::npos) << name << " in " << listed;
  // The plan's byte total counts every entry to fetch, the refused too.
  st = pull({dest, "--dry-run", "--json"});
  ASSERT_TRUE(st) << st.error().message();
  // 4500 bytes of ok/big.bin plus six hostile entries of 5 bytes each make 4530.
  EXPECT_NE(console.outText().find(R"("bytes":4530,)"), std::string::npos) << console.outText();

  // Refused entries make the command fail as a whole, yet the good file must still arrive.
  st = pull({dest});
  ASSERT_FALSE(st);
  // The five names that leave the folder or carry a drive or a volume are
  // refused here; "/abs" maps inside the folder, and the bridge itself
  // refuses to send it.
  EXPECT_EQ(st.error().message(), "transfer finished with 6 failed files");
  const std::string err = console.errText();
  for (const char* name : {"../evil", "a/../../evil", "C:/evil", "c:evil", "//srv/share/b.txt"})
    EXPECT_NE(err.find(fmt::format(
                  "  failed: {}: refused: the path leads outside the destination folder\n", name)),
              std::string::npos)
        << name << " in " << err;
  // Only the start is matched, since the reason comes from the bridge's refusal and not from the
  // local path check.
  EXPECT_NE(err.find("  failed: /abs: "), std::string::npos) << err;
  EXPECT_NE(
      err.find(
          "fetched 1 files (4.5 kB); 6 failed. Run the same command again to fetch the rest.\n"),
      std::string::npos)
      << err;
  EXPECT_EQ(qvtest::readFile(dest + "/ok/big.bin"), bytesOf(4500, 7));
  // From dest, both "../evil" and "a/../../evil" would end up beside it, in the temporary folder.
  // Listing that folder shows any stray entry, whatever its name; the sort is needed because a
  // directory is read in no set order.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(tmp.path())) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"bridge", "dest"}));
  EXPECT_FALSE(fs::exists(tmp.path() / "evil"));
  // Refused names must leave no trace inside either, not even an empty folder such as "a".
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"ok", "ok/big.bin"}));
}

}  // namespace
}  // namespace pulltest
