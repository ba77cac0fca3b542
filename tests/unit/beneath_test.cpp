// Where a pull writes, against what a hostile local user can plant in the
// destination: links on the way, hard and symbolic links and FIFOs under
// the names of temp and side files, files of another user; and names so
// long that a suffix no longer fits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "local/beneath.h"
#include "local/part_file.h"
#include "local/write_verified.h"
#include "platform/fs_linux.h"
#include "support/fault_fs.h"
#include "support/tempdir.h"
#include "support/test_bytes.h"

namespace qv {
namespace {

using qvtest::FaultFs;
using qvtest::FsCall;
using qvtest::sourceOf;
using qvtest::TempDir;

std::string slurp(const std::string& path) {
  return qvtest::readFile(path);
}

// lstat looks at the entry itself, so a symbolic link is counted as a link and not as its target.
// A missing path gives 0, so a test that expects 1 also proves that the file is there.
uint64_t linksOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// lstat again: with stat, a symbolic link to a regular file would pass for a regular file.
bool isRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Both ways of opening a folder beneath another: openat2 and the walk by
// elements of a kernel without it.
class BothWalks : public ::testing::TestWithParam<bool> {
 protected:
  // The switch belongs to no object and would outlast the test, so TearDown puts it back to false;
  // otherwise later tests in the same process would walk by elements too.
  void SetUp() override { posix::forceElementWalk(GetParam()); }
  void TearDown() override { posix::forceElementWalk(false); }
};

// Lands a set of relative paths in dest, which holds a plain file and two links to a folder
// outside it. The paths that succeed are checked for the folder and name they end in, the others
// for message, errno and kind.
TEST_P(BothWalks, LandingFollowsNoLinkAndSaysWhatIsInTheWay) {
  TempDir t;
  const std::string outside = t.dir("outside");
  t.dir("dest/a");
  t.file("dest/file", "a file");
  t.symlink(outside, "dest/a/link");
  t.symlink(outside, "dest/top");
  auto root = localFileSystem().openFolder(t.str("dest"), true);
  ASSERT_TRUE(root);
  struct Case {
    std::string rel;
    bool create;
    std::string want;  // "" : lands; else the error message
    int wantErrno;
  } cases[] = {
      {"x.txt", true, "", 0},
      {"a/new/deeper/x.txt", true, "", 0},
      {"a/missing/x.txt", false, "open " + t.str("dest/a/missing") + ": No such file or directory",
       ENOENT},
      {"top/x.txt", true,
       t.str("dest/top") + " is a symbolic link; a pull does not follow links in its folder",
       ELOOP},
      {"a/link/made/x.txt", true,
       t.str("dest/a/link") + " is a symbolic link; a pull does not follow links in its folder",
       ELOOP},
      {"file/x.txt", true, t.str("dest/file") + " is in the way: it is a file, not a folder",
       ENOTDIR},
  };
  for (const auto& c : cases) {
    // A new Landing for each case: a Landing keeps the folder of its last file, and a kept folder
    // could hide a failure to open this one.
    Landing at;
    Status s = landAt(**root, c.rel, c.create, at);
    if (c.want.empty()) {
      ASSERT_TRUE(s) << c.rel << ": " << s.error().message();
      EXPECT_EQ(at.name, "x.txt");
      // For "a/new/deeper/x.txt" the last slash is at 12, so the folder is dest/a/new/deeper;
      // "x.txt" has no slash and lands in dest itself.
      const size_t slash = c.rel.rfind('/');
      EXPECT_EQ(at.folder->path(), slash == std::string::npos
                                       ? t.str("dest")
                                       : t.str("dest/" + c.rel.substr(0, slash)));
      continue;
    }
    ASSERT_FALSE(s) << c.rel;
    EXPECT_EQ(s.error().message(), c.want) << c.rel;
    EXPECT_EQ(s.error().sysErrno(), c.wantErrno) << c.rel;
    EXPECT_EQ(s.error().kind(), ErrorKind::local) << c.rel;
  }
  // The case "a/link/made/x.txt" may create folders, so following the link would have left "made"
  // in here.
  EXPECT_TRUE(localFileSystem().list(outside)->empty()) << "nothing was made through a link";
}

// Runs the suite's test twice, with false for openat2 and true for the walk; the messages and
// errno values must be the same both ways.
INSTANTIATE_TEST_SUITE_P(Beneath, BothWalks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ElementWalk" : "Openat2"; });

// When a new folder cannot be opened, the folders made on the way to it must not stay behind. The
// error names the whole folder "a/b", not the element reached first.
TEST(Beneath, RefusedFolderMakesNothing) {
  TempDir t;
  FaultFs fs;
  auto root = fs.openFolder(t.str(), true);
  ASSERT_TRUE(root);
  // Set after the root is open, because opening the root goes through the same call and would fail
  // first.
  fs.fail(FsCall::openFolder, EACCES);
  Landing at;
  Status s = landAt(**root, "a/b/f", true, at);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + t.str("a/b") + ": Permission denied");
  // Listed through the real file system, as the fault in fs is still set. Not even "a" may be
  // left.
  EXPECT_TRUE(localFileSystem().list(t.str())->empty());
}

// A Landing used again for a file of the same folder must hand back the folder it already holds.
// Moving to another folder gives it up.
TEST(Beneath, LandingKeepsTheFolderForItsNextFile) {
  TempDir t;
  FaultFs fs;
  auto root = fs.openFolder(t.str(), true);
  ASSERT_TRUE(root);
  Landing at;
  ASSERT_TRUE(landAt(**root, "a/f1", true, at));
  Folder* first = at.folder;
  // The next file of the same folder opens nothing: a fault would show.
  fs.fail(FsCall::openFolder, EMFILE);
  ASSERT_TRUE(landAt(**root, "a/f2", true, at));
  EXPECT_EQ(at.folder, first);
  EXPECT_EQ(at.name, "f2");
  // "top" has no folder part, so it lands in the root's own Folder object, and the Landing lets go
  // of "a". That is why a/f3 below has to open "a" again and meets the EMFILE that a/f2 did not.
  ASSERT_TRUE(landAt(**root, "top", true, at));
  EXPECT_EQ(at.folder, root->get());
  EXPECT_FALSE(landAt(**root, "a/f3", true, at)) << "a folder left is opened again";
}

TEST(Beneath, TempNamesFitAndAreMadeAfresh) {
  const std::string fits(255 - 12, 'n');
  const std::string tooLong(fits.size() + 1, 'n');
  EXPECT_EQ(tempNameFor("a.txt"), "a.txt.quorvel-tmp");
  EXPECT_EQ(tempNameFor(fits), fits + ".quorvel-tmp");
  for (const std::string& name : {tooLong, std::string(255, 'n'), std::string(255, 'm')}) {
    const std::string got = tempNameFor(name);
    // The shortened name is 32 characters and the suffix, 44 in all, however long the original is.
    EXPECT_EQ(got.size(), 32 + 12u);
    EXPECT_TRUE(got.ends_with(kTmpSuffix));
    EXPECT_EQ(tempNameFor(name), got) << "a later run finds what a killed one left";
  }
  // Two long names of equal length must not share a temp name, or the temp file of one would
  // replace that of the other.
  EXPECT_NE(tempNameFor(std::string(255, 'n')), tempNameFor(std::string(255, 'm')));

  // Whatever holds the name is removed, never written through: a stale temp
  // file, a hard link to a file elsewhere.
  TempDir t;
  // The hard link below raises this file's link count to 2. Back at 1 afterwards, with its content
  // unchanged, it shows that the planted name was unlinked and not truncated or written.
  const std::string victim = t.file("elsewhere", "the user's own file");
  t.file("dest/a.txt.quorvel-tmp", "left by a killed run");
  ASSERT_EQ(::link(victim.c_str(), t.str("dest/b.txt.quorvel-tmp").c_str()), 0);
  auto dir = localFileSystem().openFolder(t.str("dest"), true);
  ASSERT_TRUE(dir);
  for (const char* name : {"a.txt", "b.txt"}) {
    Result<TempFile> f = createTempFor(**dir, name, 0644);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->file->writeAll("new", 3));
    EXPECT_EQ(slurp(t.str("dest/") + name + ".quorvel-tmp"), "new");
  }
  EXPECT_EQ(slurp(victim), "the user's own file");
  EXPECT_EQ(linksOf(victim), 1u);
  // A folder under the temp name is not cleared away: the removal fails, and the error names the
  // temp path, not c.txt.
  t.dir("dest/c.txt.quorvel-tmp");
  Result<TempFile> f = createTempFor(**dir, "c.txt", 0644);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "remove " + t.str("dest/c.txt.quorvel-tmp") + ": Is a directory");
}

TEST(Beneath, PartNamesFitAndAreFoundAgain) {
  // The done list has the longest name of the two, so it sets the limit: 237 + 13 for
  // ".quorvel-part" + 5 for ".done" is 255. One character more and both names are shortened
  // together, to 45 and 50 characters.
  const std::string fits(255 - 13 - 5, 'p');
  const std::string longer(fits.size() + 1, 'p');
  EXPECT_EQ(partNamesOf("f.bin").part, "f.bin.quorvel-part");
  EXPECT_EQ(partNamesOf("f.bin").done, "f.bin.quorvel-part.done");
  EXPECT_EQ(partNamesOf(fits).done, fits + ".quorvel-part.done");
  for (const std::string& name : {longer, std::string(255, 'p'), std::string(255, 'q')}) {
    const PartNames n = partNamesOf(name);
    EXPECT_LE(n.done.size(), kNameMax);
    EXPECT_EQ(n.part.size(), 32 + 13u);
    EXPECT_EQ(n.done, n.part + ".done");
    EXPECT_EQ(partNamesOf(name).part, n.part) << "a later run finds the same name";
  }
  // If two long names shared a part file, one download would take up the other's bytes as its own
  // earlier work.
  EXPECT_NE(partNamesOf(std::string(255, 'p')).part, partNamesOf(std::string(255, 'q')).part);
}

TEST(Beneath, LongNamesAreWritten) {
  TempDir t;
  auto dir = localFileSystem().openFolder(t.str(), true);
  ASSERT_TRUE(dir);
  // 200 leaves room for the temp suffix, 244 is the first length that does not (244 + 12 = 256),
  // and 255 is the longest name itself.
  for (size_t len : {200u, 244u, 250u, 255u}) {
    const std::string name(len, 'l');
    Result<Written> w = writeVerified(**dir, name, sourceOf("long"), std::nullopt);
    ASSERT_TRUE(w) << len << ": " << w.error().message();
    EXPECT_TRUE(w->placed);
    EXPECT_EQ(slurp(t.str(name)), "long");
  }
  // One file for each of the four lengths; a temp file left behind would make the count higher.
  EXPECT_EQ(localFileSystem().list(t.str())->size(), 4u) << "no temp file stays";
}

// What a hostile user plants under the name of a side file, and what it
// must not do to the file it points at.
struct Plant {
  const char* what;
  // name is relative to the temp folder, victim is a full path. An ASSERT that fails in one of
  // these functions leaves that function only, and the test calling it goes on.
  std::function<void(const TempDir&, const std::string& name, const std::string& victim)> put;
};

const Plant kPlants[] = {
    {"a hard link to the user's file",
     [](const TempDir& t, const std::string& name, const std::string& victim) {
       // A hard link is a regular file like any other, so refusing symbolic links at open does not
       // catch it. Its link count of 2 tells it apart.
       ASSERT_EQ(::link(victim.c_str(), t.str(name).c_str()), 0);
     }},
    {"a symbolic link to the user's file",
     [](const TempDir& t, const std::string& name, const std::string& victim) {
       t.symlink(victim, name);
     }},
    {"a FIFO", [](const TempDir& t, const std::string& name,
                  const std::string&) { ASSERT_EQ(::mkfifo(t.str(name).c_str(), 0666), 0); }},
    {"a file of another user",
     [](const TempDir& t, const std::string& name, const std::string&) {
       t.file(name, std::string(4096, 'o'));
       // Giving a file to another user takes root. Without it the test falls back on a file that
       // its owner may not write.
       if (::geteuid() == 0) {
         ASSERT_EQ(::chown(t.str(name).c_str(), 65534, 65534), 0);
       } else {
         ASSERT_EQ(::chmod(t.str(name).c_str(), 0444), 0);  // at least not ours to write
       }
     }},
};

// Whatever is planted under the part file's name, open must succeed with a new file of our own and
// leave the victim's content and link count alone.
TEST(Beneath, PartFilePlantedIsNeverWrittenThrough) {
  for (const Plant& p : kPlants) {
    SCOPED_TRACE(p.what);
    TempDir t;
    const std::string victim = t.file("elsewhere/victim", "the user's own file");
    const std::string dest = t.dir("dest");
    auto dir = localFileSystem().openFolder(dest, true);
    ASSERT_TRUE(dir);
    const std::string part = "f.bin.quorvel-part";
    p.put(t, "dest/" + part, victim);
    PartFile pf;
    Status s = pf.open(**dir, part, 3000);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE(pf.existed()) << "a file that is not ours starts afresh";
    ASSERT_TRUE(pf.writeAt("new", 3, 0));
    pf.close();
    EXPECT_EQ(slurp(victim), "the user's own file");
    EXPECT_EQ(linksOf(victim), 1u);
    // The planted entry itself must be gone: a link or FIFO would fail this check, a hard link the
    // count below.
    EXPECT_TRUE(isRegular(dest + "/" + part));
    EXPECT_EQ(linksOf(dest + "/" + part), 1u);
    // Only these three bytes were written, while open was asked for 3000.
    EXPECT_EQ(slurp(dest + "/" + part).substr(0, 3), "new");
  }
}

// The opposite of the planted case: a plain part file of our own is taken up again with its bytes,
// while a folder under that name is an error.
TEST(Beneath, PartFileOfAnEarlierRunIsKeptAndAFolderIsNamed) {
  TempDir t;
  t.file("f.quorvel-part", "earlier");
  t.dir("g.quorvel-part");
  auto dir = localFileSystem().openFolder(t.str(), true);
  ASSERT_TRUE(dir);
  PartFile pf;
  ASSERT_TRUE(pf.open(**dir, "f.quorvel-part", 10));
  EXPECT_TRUE(pf.existed());
  // "earlier" has 7 bytes. Opened for 10 the file grows by three zero bytes, and the string below
  // needs its explicit length, or it would end at the first of them.
  EXPECT_EQ(pf.oldSize(), 7);
  pf.close();
  EXPECT_EQ(slurp(t.str("f.quorvel-part")), std::string("earlier\0\0\0", 10));
  Status s = pf.open(**dir, "g.quorvel-part", 10);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open " + t.str("g.quorvel-part") + ": Is a directory");
}

TEST(Beneath, DoneListPlantedIsNeitherTrustedNorWrittenThrough) {
  for (const Plant& p : kPlants) {
    SCOPED_TRACE(p.what);
    TempDir t;
    // The content is itself a valid done list. If a planted link were read, part 0 would count as
    // done and has(0) would give it away.
    const std::string victim = t.file("elsewhere/victim", "0 1 2 3 ");
    const std::string dest = t.dir("dest");
    const std::string name = "f.bin.quorvel-part.done";
    p.put(t, "dest/" + name, victim);
    auto dir = localFileSystem().openFolder(dest, true);
    ASSERT_TRUE(dir);
    DoneList d(**dir, name);
    d.load();
    EXPECT_FALSE(d.has(0)) << "a list that is not ours names no part";
    d.add(5);
    d.add(6);
    EXPECT_EQ(slurp(victim), "0 1 2 3 ");
    EXPECT_EQ(linksOf(victim), 1u);
    // The list now under this name holds just the two parts added here, with nothing carried over
    // from the planted entry.
    EXPECT_EQ(parseDoneList(slurp(dest + "/" + name)), (std::set<int64_t>{5, 6}));
  }
}

TEST(Beneath, SideFilesOfAKilledRunGoWithTheDoneList) {
  // A run killed while it wrote the done list leaves its temp copy; the run
  // that finishes the file (or starts it afresh) takes it away too.
  for (const bool finish : {true, false}) {
    TempDir t;
    t.file("f.quorvel-part.done", "0 ");
    t.file("f.quorvel-part.done.quorvel-tmp", "0 1");
    auto dir = localFileSystem().openFolder(t.str(), true);
    ASSERT_TRUE(dir);
    // Neither load nor add runs before, so remove and reset must find the temp copy by its name
    // and not by anything the object remembers.
    DoneList d(**dir, "f.quorvel-part.done");
    if (finish)
      d.remove();
    else
      d.reset();
    EXPECT_TRUE(localFileSystem().list(t.str())->empty()) << finish;
  }
}

// Only the file written takes the final name; another file put under the
// side file's name fails the move and leaves the final name alone.
TEST(Beneath, OnlyTheFileWrittenTakesTheFinalName) {
  enum class Swap { none, beforeTheCheck };
  struct Case {
    const char* name;
    Swap swap;
    const char* final;  // the final name's content after the move
  } cases[] = {
      {"kept", Swap::none, "mine"},
      {"swapped before the check", Swap::beforeTheCheck, "the old file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string dir = t.dir("dest ü");
    t.file("dest ü/f.txt", "the old file");
    const std::string side = t.file("dest ü/f.txt.quorvel-part", "mine");
    auto opened = localFileSystem().openFolder(dir, true);
    ASSERT_TRUE(opened);
    std::unique_ptr<Folder> folder = std::move(*opened);
    // Opened before the swap, so that info describes the file written and not whatever holds the
    // name later. The open handle also keeps its inode from being used again for another file.
    auto f = folder->open("f.txt.quorvel-part", OpenMode::readNoFollow);
    ASSERT_TRUE(f);
    auto mine = (*f)->info();
    ASSERT_TRUE(mine);
    if (c.swap == Swap::beforeTheCheck) {
      t.file("dest ü/theirs", "theirs");
      // The rename puts a different file under the side file's name, as another process could
      // between the last write and the move.
      std::filesystem::rename(t.str("dest ü/theirs"), side);
    }
    // The move gets the identity of the file written besides its name, and that is how it can
    // notice the swap.
    Status s = replaceWritten(*folder, "f.txt.quorvel-part", "f.txt", *mine);
    if (c.swap == Swap::none) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), ErrorKind::local);
      EXPECT_EQ(s.error().message(), dir +
                                         "/f.txt.quorvel-part was replaced by another file while "
                                         "it was written; nothing was put in place");
    }
    // In the swapped case the old file must still be whole, with neither "mine" nor "theirs" in
    // its place.
    EXPECT_EQ(slurp(dir + "/f.txt"), c.final);
  }
}

}  // namespace
}  // namespace qv
