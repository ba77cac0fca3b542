#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "local/index.h"
#include "platform/fs_linux.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"
#include "support/unprivileged.h"

namespace qv {
namespace {

using qvtest::TempDir;

// Captures the reporter's output; an optional hook sees every standard-error
// write (the reporter serialises its writes, so no lock is needed here).
struct Capture final : ConsoleOut {
  std::string o, e;
  std::function<void(std::string_view)> onErr;
  void out(std::string_view s) override { o += s; }
  // The text is stored before the hook runs, so a note that triggers a cancellation is itself
  // still captured.
  void err(std::string_view s) override {
    e += s;
    if (onErr) onErr(s);
  }
};

// The member order matters: rep refers to con and may write to it while being destroyed, so con
// must be declared first and thus outlive it.
struct Fixture {
  TempDir tree;
  Capture con;
  Progress rep{false, realClock(), con};

  Result<std::vector<LocalFile>> run(const std::string& root, std::vector<std::string> ex = {},
                                     std::stop_token st = {}) {
    return index(localFileSystem(), st, root, ex, rep);
  }
  // A failed walk is recorded as a test failure and gives an empty list, so a test that expects no
  // names still fails on an error.
  std::vector<std::string> rels(const std::string& root, std::vector<std::string> ex = {}) {
    auto got = run(root, std::move(ex));
    EXPECT_TRUE(got) << got.error().message();
    std::vector<std::string> out;
    if (got)
      for (const auto& f : *got) out.push_back(f.rel);
    return out;
  }
};

using Names = std::vector<std::string>;

TEST(Index, ByteOrderOfWholePaths) {
  Fixture f;
  for (const char* n : {"a-b", "a.b", "a0", "B", "a/b"}) f.tree.file(n, "x");
  auto got = f.run(f.tree.str());
  ASSERT_TRUE(got) << got.error().message();
  Names rels;
  for (const auto& lf : *got) {
    rels.push_back(lf.rel);
    EXPECT_EQ(lf.abs(), f.tree.str(lf.rel));
    EXPECT_EQ(lf.size, 1);
    EXPECT_EQ(lf.sha, "");
    struct stat s;
    ASSERT_EQ(::lstat(lf.abs().c_str(), &s), 0);
    EXPECT_EQ(lf.mtime.time_since_epoch(),
              std::chrono::seconds(s.st_mtim.tv_sec) + std::chrono::nanoseconds(s.st_mtim.tv_nsec));
  }
  EXPECT_EQ(rels, (Names{"B", "a-b", "a.b", "a/b", "a0"}));
  EXPECT_EQ(f.con.e, "");
}

TEST(Index, LinksAndOtherNonRegularEntriesAreSkipped) {
  Fixture f;
  f.tree.file("real/x", "data");
  f.tree.symlink(f.tree.str("real"), "linkdir");
  f.tree.symlink(f.tree.str("real/x"), "linkfile");
  f.tree.symlink("nowhere", "dangling");
  ASSERT_EQ(::mkfifo(f.tree.str("pipe").c_str(), 0644), 0);
  // The file can be reached by three paths, but it is listed once, under its real one.
  EXPECT_EQ(f.rels(f.tree.str()), (Names{"real/x"}));
}

TEST(Index, RootIsResolvedButNotListedAsALink) {
  // A root reached through a link is walked, and the paths keep the
  // cleaned root as given.
  Fixture f;
  f.tree.file("real/sub/x", "1");
  f.tree.symlink(f.tree.str("real"), "via");
  auto got = f.run(f.tree.str() + "//via/./sub/../sub/");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].rel, "x");
  EXPECT_EQ((*got)[0].abs(), f.tree.str("via/sub/x"));
}

TEST(Index, SingleFileIgnoresExclusions) {
  Fixture f;
  std::string p = f.tree.file("dir/keep.tmp", "12345");
  auto got = f.run(p, {"*.tmp", "keep*"});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].rel, "keep.tmp");
  EXPECT_EQ((*got)[0].abs(), p);
  EXPECT_EQ((*got)[0].size, 5);
}

TEST(Index, Exclusions) {
  Fixture f;
  for (const char* n : {"logs/x", "logs/a/b/c", "x/logs/y", "tmp/a.txt", "deep/er/tmp/b.txt",
                        "keep.txt", "drop.TMP", "drop.bak", "[a"})
    f.tree.file(n, "");
  EXPECT_EQ(f.rels(f.tree.str(), {"logs/*", "tmp", "*.bak", "*.tmp", "[a"}),
            (Names{"[a", "drop.TMP", "keep.txt", "x/logs/y"}));
}

// A folder without files and one whose files are all excluded both give a successful empty list,
// with no warning.
TEST(Index, EmptyResults) {
  Fixture f;
  f.tree.dir("empty");
  EXPECT_EQ(f.rels(f.tree.str("empty")), Names{});
  f.tree.file("some/a.tmp");
  f.tree.file("some/b/c.tmp");
  EXPECT_EQ(f.rels(f.tree.str("some"), {"*.tmp"}), Names{});
  EXPECT_EQ(f.con.e, "");
}

TEST(Index, MissingRootIsAnError) {
  Fixture f;
  auto got = f.run(f.tree.str("nope"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "stat " + f.tree.str("nope") + ": No such file or directory");
}

TEST(Index, UnreadableFoldersWarnAndTheWalkGoesOn) {
  Fixture f;
  f.tree.file("ok/a", "1");
  f.tree.file("locked/b", "2");
  f.tree.file("z", "3");
  ASSERT_EQ(::chmod(f.tree.str("locked").c_str(), 0), 0);
  // Root could read the folder despite mode 0, and then no warning would come.
  qvtest::runUnprivileged([&] {
    EXPECT_EQ(f.rels(f.tree.str()), (Names{"ok/a", "z"}));
    const std::string dir = f.tree.str("locked");
    EXPECT_EQ(f.con.e, "\r\033[K  cannot read " + dir + ": open " + dir + ": Permission denied\n");
    // The root itself unreadable: the same warning, an empty list, no error.
    f.con.e.clear();
    EXPECT_EQ(f.rels(dir), Names{});
    EXPECT_EQ(f.con.e, "\r\033[K  cannot read " + dir + ": open " + dir + ": Permission denied\n");
  });
}

TEST(Index, NoteEveryThousandFiles) {
  struct Case {
    int files;
    std::string wantNotes;
  } cases[] = {
      {999, ""},
      {2001, "\r\033[Kindexing: 1000 files\r\033[Kindexing: 2000 files"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The files are spread over seven folders, so the notes come at the right moment only if the
    // count runs across the whole walk.
    for (int i = 0; i < c.files; ++i) f.tree.file(fmt::format("d{}/f{}", i % 7, i));
    EXPECT_EQ(f.rels(f.tree.str()).size(), size_t(c.files));
    // Checked while the reporter is alive, since it erases its last note when destroyed. With 2001
    // files the notes stop at 2000: the remainder gets none.
    EXPECT_EQ(f.con.e, c.wantNotes);
  }
}

TEST(Index, Cancellation) {
  // Declared first, so that it outlives the fixture: the reporter still
  // writes (erasing its note) when it goes, and the hook below stops it.
  std::stop_source during;
  Fixture f;
  for (int i = 0; i < 3000; ++i) f.tree.file(fmt::format("d{}/f{}", i % 30, i));
  std::stop_source before;
  before.request_stop();
  auto got = f.run(f.tree.str(), {}, before.get_token());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().isCancelled());
  // Cancelled in the middle of the walk, when the first note comes.
  f.con.onErr = [&](std::string_view) { during.request_stop(); };
  got = f.run(f.tree.str(), {}, during.get_token());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().isCancelled());
  EXPECT_EQ(f.con.e, "\r\033[Kindexing: 1000 files");
}

// A folder whose reading never ends keeps only its own subtree back: the
// walk, which starts with one walker, adds another when the walkers it has
// finish no folder, and the others are read meanwhile. The stuck folder is
// let go once every other folder was opened (or, should that never happen,
// after a bound that fails the test).
TEST(Index, AStuckFolderHoldsBackOnlyItsOwnSubtree) {
  struct Stuck final : FileSystemWrapper {
    using FileSystemWrapper::FileSystemWrapper;
    Result<std::unique_ptr<Folder>> openFolder(const std::string& dir, bool follow) override {
      const std::string_view base = std::string_view(dir).substr(dir.rfind('/') + 1);
      if (base == "stuck") {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, std::chrono::seconds(20), [&] { return others == 6; })) gaveUp = true;
      } else if (base.size() == 2 && base[0] == 'd') {
        std::lock_guard lk(mu);
        ++others;
        cv.notify_all();
      }
      return FileSystemWrapper::openFolder(dir, follow);
    }
    std::mutex mu;
    std::condition_variable cv;
    int others = 0;  // guarded by mu
    bool gaveUp = false;
  };
  Fixture f;
  f.tree.file("stuck/x");
  for (int i = 0; i < 6; ++i) f.tree.file(fmt::format("d{}/f", i));
  Stuck fs(localFileSystem());
  auto got = index(fs, {}, f.tree.str(), {}, f.rep);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(fs.gaveUp) << "the other folders waited for the stuck one";
  EXPECT_EQ(got->size(), 7u);
}

// Cleaning works on the text alone. In "a/../.." the first ".." cancels "a" and the second has
// nothing left to cancel, so it is kept; at the root "/" it is dropped instead. An empty path
// becomes ".".
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a/b", "/a/b"}, {"/a//b/", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/b/../c", "/a/c"}, {"/..", "/"},
      {"/", "/"},       {"", "."},          {"a/../..", ".."},  {"./a", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

// Lists folders as the base does, and swaps the folder `target` for a link
// to `to` once its own listing is done: a local user racing the index, who
// replaces a folder after the walk has entered it and before it walks the
// folders inside.
class SwapAfterListing final : public FileSystemWrapper {
 public:
  SwapAfterListing(std::string target, std::string to)
      : FileSystemWrapper(localFileSystem()), target_(std::move(target)), to_(std::move(to)) {}
  Result<std::unique_ptr<Folder>> openFolder(const std::string& dir, bool followLink) override {
    return wrap(base().openFolder(dir, followLink));
  }

 private:
  Result<std::unique_ptr<Folder>> wrap(Result<std::unique_ptr<Folder>> d) {
    if (!d) return d;
    return std::unique_ptr<Folder>(std::make_unique<Listing>(*this, std::move(*d)));
  }
  class Listing final : public FolderWrapper {
   public:
    Listing(SwapAfterListing& by, std::unique_ptr<Folder> f)
        : FolderWrapper(std::move(f)), by_(by) {}
    Result<std::vector<DirEntry>> list() override {
      auto got = base().list();
      if (path() == by_.target_ && !by_.done_.exchange(true)) {
        std::filesystem::rename(by_.target_, by_.target_ + ".moved");
        std::filesystem::create_directory_symlink(by_.to_, by_.target_);
      }
      return got;
    }
    Result<std::unique_ptr<Folder>> openFolder(const std::string& rel, bool create) override {
      return by_.wrap(base().openFolder(rel, create));
    }

   private:
    SwapAfterListing& by_;
  };
  const std::string target_, to_;
  std::atomic<bool> done_{false};
};

// Every folder of the walk is opened beneath the root, so a folder swapped
// for a link after the walk entered it does not lead the walk elsewhere.
TEST(IndexFaults, AFolderSwappedForALinkDuringTheWalkIsNotFollowed) {
  TempDir t;
  t.file("tree/top", "1");
  t.file("tree/a/b/mine", "1");
  t.file("outside/b/secret", "s");
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk by elements" : "openat2");
    posix::forceElementWalk(walk);
    std::filesystem::remove_all(t.str("tree/a"));
    std::filesystem::remove_all(t.str("tree/a.moved"));
    t.file("tree/a/b/mine", "1");
    SwapAfterListing fs(t.str("tree/a"), t.str("outside"));
    Capture con;
    Progress rep(false, realClock(), con);
    auto got = index(fs, {}, t.str("tree"), {}, rep);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(std::filesystem::is_symlink(t.str("tree/a")));
    std::vector<std::string> rels;
    for (const auto& f : *got) rels.push_back(f.rel);
    EXPECT_EQ(rels, std::vector<std::string>{"top"});
    EXPECT_NE(con.e.find("cannot read " + t.str("tree/a/b")), std::string::npos) << con.e;
  }
  posix::forceElementWalk(false);
}

}  // namespace
}  // namespace qv
