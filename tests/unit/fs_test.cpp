// The POSIX file system: open modes and what they refuse, listings that do
// not follow links, folders made with their parents, atomic replacement,
// the folder handle that keeps work beneath it, moves between folders and
// the walk of a tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <iostream>
#include <map>
#include <stop_token>
#include <thread>

#include "platform/fs.h"
#include "platform/fs_linux.h"
#include "platform/fs_walk.h"
#include "support/tempdir.h"

namespace qv {
namespace {

using qvtest::TempDir;

FileSystem& fs() {
  return localFileSystem();
}

std::string slurp(const std::string& path) {
  auto f = fs().open(path, OpenMode::read);
  if (!f) return "<" + f.error().message() + ">";
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*f)->read(buf, sizeof buf);
    if (!n) return "<" + n.error().message() + ">";
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

std::string errnoName(int e) {
  return e == 0 ? "ok" : errnoText(e);
}

TEST(PosixFs, OpenModes) {
  // Each mode against a missing name, a file holding "older" and a symbolic
  // link to such a file: the errno of open, and the file's content after a
  // write of "new" where the mode writes (for "link", the target's).
  struct Case {
    OpenMode mode;
    std::string what;  // missing, file, link
    int wantErr;
    const char* wantContent;
  } cases[] = {
      {OpenMode::read, "missing", ENOENT, ""},
      {OpenMode::read, "file", 0, "older"},
      {OpenMode::read, "link", 0, "older"},  // reading follows links
      {OpenMode::readNoFollow, "file", 0, "older"},
      {OpenMode::readNoFollow, "link", ELOOP, "older"},
      {OpenMode::readWrite, "missing", 0, "new"},
      {OpenMode::readWrite, "file", 0, "newer"},  // never truncated
      {OpenMode::readWrite, "link", ELOOP, "older"},
      {OpenMode::createExclusive, "missing", 0, "new"},
      {OpenMode::createExclusive, "file", EEXIST, "older"},
      {OpenMode::createExclusive, "link", EEXIST, "older"},
      {OpenMode::truncate, "missing", 0, "new"},
      {OpenMode::truncate, "file", 0, "new"},
      {OpenMode::truncate, "link", ELOOP, "older"},
  };
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const auto& c : cases) {
    TempDir t;
    const std::string target = t.str("target");
    const std::string name = t.str("name");
    if (c.what == "file") t.file("name", "older");
    if (c.what == "link") {
      t.file("target", "older");
      t.symlink(target, "name");
    }
    const bool writes = c.mode != OpenMode::read && c.mode != OpenMode::readNoFollow;
    const std::string label = c.what + ", mode " + std::to_string(static_cast<int>(c.mode));
    {
      auto f = fs().open(name, c.mode, 0640);
      EXPECT_EQ(errnoName(f ? 0 : f.error().sysErrno()), errnoName(c.wantErr)) << label;
      if (!f) {
        EXPECT_EQ(f.error().message(), "open " + name + ": " + errnoText(c.wantErr)) << label;
      } else if (writes) {
        ASSERT_TRUE((*f)->writeAll("new", 3)) << label;
      }
    }
    if (c.what == "link") {
      EXPECT_EQ(slurp(target), c.wantContent) << label;
    } else if (c.wantErr != ENOENT) {
      EXPECT_EQ(slurp(name), c.wantContent) << label;
    }
    if (c.what == "missing" && writes) {
      struct stat st {};
      ASSERT_EQ(::stat(name.c_str(), &st), 0) << label;
      EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask) << label << ": made with the given mode";
    }
  }
}

TEST(PosixFs, ReadsAndWritesByPositionAndInSequence) {
  TempDir t;
  const std::string p = t.str("f");
  auto f = fs().open(p, OpenMode::readWrite);
  ASSERT_TRUE(f) << f.error().message();
  File& file = **f;
  EXPECT_EQ(file.path(), p);
  ASSERT_TRUE(file.setLength(10));
  ASSERT_TRUE(file.writeAt("xyz", 3, 7));
  ASSERT_TRUE(file.writeAll("ab", 2));  // at the sequential position: 0
  char buf[16] = {};
  auto n = file.readAt(buf, sizeof buf, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), std::string("ab\0\0\0\0\0xyz", 10));
  n = file.readAt(buf, sizeof buf, 10);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u) << "0 at the end";
  n = file.read(buf, 4);  // continues after "ab"
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), std::string(4, '\0'));

  auto info = file.info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, FileType::regular);
  EXPECT_EQ(info->size, 10);
  EXPECT_EQ(info->links, 1u);
  EXPECT_EQ(info->ownedByMe, true);
  ASSERT_TRUE(file.setLength(4));
  EXPECT_EQ(file.info()->size, 4);

  // Times to the nanosecond, and one before 1970 (nanoseconds count up
  // from the second before).
  for (SysTime when : {SysTime(std::chrono::nanoseconds(1'700'000'000'123'456'789)),
                       SysTime(std::chrono::nanoseconds(-1'500'000'000))}) {
    ASSERT_TRUE(file.setTimes(when));
    EXPECT_EQ(file.info()->mtime, when);
    ASSERT_TRUE(fs().setTimes(p, when + std::chrono::seconds(1)));
    EXPECT_EQ(fs().stat(p)->mtime, when + std::chrono::seconds(1));
  }

  ASSERT_TRUE(file.sync());
  ASSERT_TRUE(file.close());
  auto again = file.close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "close " + p + ": Bad file descriptor");
}

TEST(PosixFs, StatOfLinksAndErrors) {
  TempDir t;
  t.file("f", "12345");
  t.symlink(t.str("f"), "l");
  t.symlink(t.str("gone"), "dangling");
  EXPECT_EQ(fs().stat(t.str("l"))->type, FileType::link);
  EXPECT_EQ(fs().statFollow(t.str("l"))->type, FileType::regular);
  EXPECT_EQ(fs().statFollow(t.str("l"))->size, 5);
  EXPECT_EQ(fs().stat(t.str("dangling"))->type, FileType::link);
  auto gone = fs().statFollow(t.str("dangling"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "stat " + t.str("dangling") + ": No such file or directory");
  EXPECT_EQ(gone.error().sysErrno(), ENOENT);
  ASSERT_EQ(::link(t.str("f").c_str(), t.str("h").c_str()), 0);
  EXPECT_EQ(fs().stat(t.str("f"))->links, 2u);
}

TEST(PosixFs, ListGivesTypesWithoutFollowingLinks) {
  TempDir t;
  t.file("file", "x");
  t.dir("folder/inner");
  t.symlink(t.str("folder"), "to-folder");
  t.symlink(t.str("file"), "to-file");
  t.symlink(t.str("nowhere"), "dangling");
  ASSERT_EQ(::mkfifo(t.str("fifo").c_str(), 0600), 0);
  auto got = fs().list(t.str());
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::pair<std::string, FileType>> entries;
  for (const auto& e : *got) entries.emplace_back(e.name, e.type);
  std::sort(entries.begin(), entries.end());
  const std::vector<std::pair<std::string, FileType>> want = {
      {"dangling", FileType::link}, {"fifo", FileType::other},   {"file", FileType::regular},
      {"folder", FileType::folder}, {"to-file", FileType::link}, {"to-folder", FileType::link},
  };
  EXPECT_EQ(entries, want);

  // The folder named may itself be reached through a link.
  auto viaLink = fs().list(t.str("to-folder"));
  ASSERT_TRUE(viaLink) << viaLink.error().message();
  ASSERT_EQ(viaLink->size(), 1u);
  EXPECT_EQ((*viaLink)[0].name, "inner");

  struct Case {
    std::string dir, want;
  } bad[] = {
      {t.str("missing"), "open " + t.str("missing") + ": No such file or directory"},
      {t.str("file"), "open " + t.str("file") + ": Not a directory"},
  };
  for (const auto& c : bad) {
    auto r = fs().list(c.dir);
    ASSERT_FALSE(r) << c.dir;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // openFolder refusing a link as the last element, as a walk's subfolders do.
  auto refused = fs().openFolder(t.str("to-folder"), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "open " + t.str("to-folder") + ": Not a directory");
}

TEST(PosixFs, MakeFolders) {
  TempDir t;
  t.file("file", "x");
  t.dir("have");
  t.symlink(t.str("have"), "link-to-folder");
  struct Case {
    std::string dir;
    std::string want;  // "" for success
  } cases[] = {
      {"", ""},
      {t.str("have"), ""},                // existing is fine
      {t.str("new/a/b"), ""},             // parents too
      {t.str("link-to-folder/sub"), ""},  // earlier elements may be links
      {t.str("file"), "mkdir " + t.str("file") + ": Not a directory"},
      {t.str("file/sub/deeper"), "mkdir " + t.str("file") + ": Not a directory"},
  };
  for (const auto& c : cases) {
    Status s = fs().makeFolders(c.dir, 0750);
    EXPECT_EQ(s ? "" : s.error().message(), c.want) << c.dir;
    if (s && !c.dir.empty()) {
      EXPECT_EQ(fs().statFollow(c.dir)->type, FileType::folder) << c.dir;
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(t.str("new/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u) << "parents get the mode too";
  EXPECT_EQ(fs().stat(t.str("have/sub"))->type, FileType::folder);

  // The single folder: an existing name is EEXIST, whatever it is.
  for (const std::string& taken : {t.str("have"), t.str("file")}) {
    Status s = fs().makeFolder(taken);
    ASSERT_FALSE(s) << taken;
    EXPECT_EQ(s.error().sysErrno(), EEXIST);
  }
  EXPECT_TRUE(fs().makeFolder(t.str("one"), 0700));
}

TEST(PosixFs, ReplaceIsOneStep) {
  TempDir t;
  const std::string to = t.str("to");
  t.file("to", "old");
  t.file("from", "new");
  // A reader that had the old file keeps it whole: the name moves to a new
  // file, the old one is not rewritten.
  auto reader = fs().open(to, OpenMode::read);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(fs().replace(t.str("from"), to));
  EXPECT_EQ(slurp(to), "new");
  EXPECT_FALSE(fs().stat(t.str("from")));
  char buf[8];
  auto n = (*reader)->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "old");

  // A link at `to` is replaced itself; what it named is untouched.
  t.file("target", "kept");
  t.symlink(t.str("target"), "link");
  t.file("from2", "over the link");
  ASSERT_TRUE(fs().replace(t.str("from2"), t.str("link")));
  EXPECT_EQ(slurp(t.str("target")), "kept");
  EXPECT_EQ(fs().stat(t.str("link"))->type, FileType::regular);

  // Readers racing with replacements always find a whole file under the name.
  // The name holds one of the two whole contents before they start: "new"
  // from above would count as torn until the first replacement.
  t.file("to", std::string(64, 'a'));
  std::atomic<int> missing{0}, torn{0};
  std::jthread readers([&](std::stop_token st) {
    while (!st.stop_requested()) {
      const std::string got = slurp(to);
      if (got.starts_with("<"))
        ++missing;
      else if (got != std::string(64, 'a') && got != std::string(64, 'b'))
        ++torn;
    }
  });
  for (int i = 0; i < 500; ++i) {
    const std::string tmp = t.file("tmp", std::string(64, i % 2 ? 'a' : 'b'));
    ASSERT_TRUE(fs().replace(tmp, to));
  }
  readers.request_stop();
  readers.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(torn.load(), 0);

  struct Case {
    std::string from, to, want;
  } bad[] = {
      {t.str("nope"), to, "rename " + t.str("nope") + ": No such file or directory"},
      {to, t.dir("folder"), "rename " + to + ": Is a directory"},
  };
  for (const auto& c : bad) {
    Status s = fs().replace(c.from, c.to);
    ASSERT_FALSE(s) << c.from;
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST(PosixFs, RemoveAndCreateTemp) {
  TempDir t;
  t.file("target", "x");
  t.symlink(t.str("target"), "link");
  ASSERT_TRUE(fs().remove(t.str("link")));
  EXPECT_EQ(slurp(t.str("target")), "x") << "the link goes, not what it names";
  Status s = fs().remove(t.dir("folder"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "remove " + t.str("folder") + ": Is a directory");

  const std::string prefix = t.str("c.json.tmp-");
  auto a = fs().createTemp(prefix);
  auto b = fs().createTemp(prefix);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE((*a)->path().starts_with(prefix));
  EXPECT_EQ((*a)->path().size(), prefix.size() + 6);
  EXPECT_NE((*a)->path(), (*b)->path());
  struct stat st {};
  ASSERT_EQ(::stat((*a)->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto none = fs().createTemp(t.str("missing/x-"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "open " + t.str("missing/x-") + "XXXXXX: No such file or directory");
}

TEST(PosixFs, BeneathAFolder) {
  TempDir t;
  const std::string outside = t.dir("outside");
  t.dir("box/a/b");
  t.file("box/a/f", "in the box");
  t.symlink(outside, "box/a/escape");
  t.symlink(t.str("box/a/f"), "box/a/flink");
  auto box = fs().openFolder(t.str("box"), false);
  ASSERT_TRUE(box) << box.error().message();
  Folder& root = **box;

  struct Case {
    std::string rel;
    bool create;
    int wantErr;
  } folders[] = {
      {"a/b", false, 0},
      {"a/new/deeper", true, 0},
      {"a/missing", false, ENOENT},
      {"a/escape", false, ENOTDIR},      // a link is no folder here
      {"a/escape/made", true, ENOTDIR},  // nothing is made through one
      {"a/f", false, ENOTDIR},
      {"a/../a", false, EINVAL},
      {"/a", false, EINVAL},
      {"a//b", false, EINVAL},
  };
  for (const auto& c : folders) {
    auto got = root.openFolder(c.rel, c.create);
    EXPECT_EQ(errnoName(got ? 0 : got.error().sysErrno()), errnoName(c.wantErr)) << c.rel;
    if (got) {
      EXPECT_EQ((*got)->path(), t.str("box/" + c.rel));
    }
  }
  EXPECT_TRUE(fs().list(outside)->empty()) << "nothing was made outside the box";
  EXPECT_EQ(fs().stat(t.str("box/a/new/deeper"))->type, FileType::folder);

  auto a = root.openFolder("a", false);
  ASSERT_TRUE(a);
  Folder& in = **a;
  EXPECT_EQ(in.stat("escape")->type, FileType::link);
  EXPECT_EQ(in.stat("f")->size, 10);
  auto f = in.open("f", OpenMode::read);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->path(), t.str("box/a/f"));
  auto viaLink = in.open("flink", OpenMode::read);
  ASSERT_FALSE(viaLink) << "beneath a folder even reading refuses a link";
  EXPECT_EQ(viaLink.error().sysErrno(), ELOOP);
  auto nested = in.open("b/x", OpenMode::truncate);
  ASSERT_FALSE(nested) << "names are single elements";
  EXPECT_EQ(nested.error().sysErrno(), EINVAL);

  auto w = in.open("fresh", OpenMode::createExclusive, 0600);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->writeAll("fresh", 5));
  ASSERT_TRUE(in.replace("fresh", "f"));
  EXPECT_EQ(slurp(t.str("box/a/f")), "fresh");
  ASSERT_TRUE(in.remove("f"));
  EXPECT_FALSE(fs().stat(t.str("box/a/f")));
  Status s = in.remove("f");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "remove " + t.str("box/a/f") + ": No such file or directory");

  // A folder handle stays on its folder when the name is moved away.
  ASSERT_EQ(::rename(t.str("box/a").c_str(), t.str("moved").c_str()), 0);
  auto entries = in.list();
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 4u);  // b, new, escape, flink
}

// Every way of opening a folder beneath another, each on the same tree (a
// machine takes only one of them through Folder::openFolder):
//   top/real/deeper/   folders
//   top/file           a file
//   top/link -> outside (a folder out of the tree)
//   top/real/up -> ..   (a link back up, inside the tree)
TEST(PosixFs, EveryWayBeneathRefusesLinksAndFilesOnThePath) {
  TempDir t;
  const std::string top = t.dir("top");
  t.dir("top/real/deeper");
  t.dir("outside/inner");
  t.file("top/file", "x");
  t.symlink(t.str("outside"), "top/link");
  t.symlink("..", "top/real/up");
  Fd root(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);

  using Walk = std::function<std::expected<Fd, int>(const std::string&, bool)>;
  struct Way {
    const char* name;
    Walk walk;
    bool creates;
  } ways[] = {
      {"resolved",
       [&](const std::string& p, bool) { return posix::openFolderResolved(root.get(), p); }, false},
      {"stepwise",
       [&](const std::string& p, bool c) { return posix::openFolderStepwise(root.get(), p, c); },
       true},
      {"beneath",
       [&](const std::string& p, bool c) { return posix::openFolderBeneath(root.get(), p, c); },
       true},
  };
  struct Case {
    const char* path;
    int want;  // 0: opens
  } cases[] = {
      {"real", 0},          {"real/deeper", 0},
      {"link", ENOTDIR},    {"link/inner", ENOTDIR},
      {"real/up", ENOTDIR}, {"real/up/real", ENOTDIR},
      {"file", ENOTDIR},    {"file/below", ENOTDIR},
      {"none", ENOENT},     {"real/none/deeper", ENOENT},
  };
  for (const auto& way : ways) {
    if (auto probe = way.walk("real", false);
        !probe && (probe.error() == ENOSYS || probe.error() == EPERM)) {
      std::cerr << way.name << ": openat2 is not to be had here; this way is not checked\n";
      continue;
    }
    for (const auto& c : cases) {
      auto got = way.walk(c.path, false);
      if (c.want == 0) {
        ASSERT_TRUE(got) << way.name << " " << c.path << ": errno " << got.error();
        struct ::stat st {};
        ASSERT_EQ(::fstat(got->get(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << way.name << " " << c.path;
      } else {
        ASSERT_FALSE(got) << way.name << " " << c.path << " opened";
        // openat2 names a link ELOOP; either answer refuses it.
        const bool asWanted = got.error() == c.want || (c.want == ENOTDIR && got.error() == ELOOP);
        EXPECT_TRUE(asWanted) << way.name << " " << c.path << ": errno " << got.error();
      }
    }
    if (!way.creates) continue;
    // Making folders: below a link or a file nothing is made, anywhere.
    const std::string made = std::string("made-") + way.name + "/a/b";
    auto m = way.walk(made, true);
    ASSERT_TRUE(m) << way.name << ": errno " << m.error();
    EXPECT_EQ(fs().stat(top + "/" + made)->type, FileType::folder) << way.name;
    for (const char* p : {"link/new", "file/new", "real/up/new"}) {
      auto refused = way.walk(p, true);
      EXPECT_FALSE(refused) << way.name << " " << p;
    }
  }
  for (const std::string& p : {t.str("outside/new"), t.str("new"), t.str("top/real/new")})
    EXPECT_FALSE(fs().stat(p)) << p;
}

// Files beneath a folder by a relative path, as a push reads what it
// indexed: the one openat2 call, the walk by elements where the kernel has
// no such call, and a wrapper's folder (openFolder, then open) all refuse a
// link anywhere on the way, the last element included.
TEST(PosixFs, FilesBeneathAFolderAreReachedThroughNoLink) {
  TempDir t;
  const std::string top = t.dir("top – 顶");
  t.file("top – 顶/real/deeper/f €.txt", "mine");
  t.file("outside/inner/f €.txt", "secret");
  t.file("top – 顶/file", "x");
  t.symlink(t.str("outside"), "top – 顶/link");
  t.symlink(t.str("outside/inner/f €.txt"), "top – 顶/real/flink");
  t.symlink("..", "top – 顶/real/up");
  ASSERT_EQ(::mkfifo((top + "/real/fifo").c_str(), 0600), 0);
  auto opened = fs().openFolder(top, true);
  ASSERT_TRUE(opened) << opened.error().message();
  Folder& root = **opened;
  FolderWrapper wrapped(std::move(*fs().openFolder(top, true)));

  struct Way {
    const char* name;
    Folder& folder;
    bool elementWalk;
  } ways[] = {{"one call", root, false}, {"by elements", root, true}, {"wrapper", wrapped, false}};
  struct Case {
    const char* rel;
    OpenMode mode;
    std::string want;  // the bytes, or the error's end
  } cases[] = {
      {"real/deeper/f €.txt", OpenMode::readRegular, "mine"},
      {"real/deeper/f €.txt", OpenMode::read, "mine"},
      {"file", OpenMode::readNoFollow, "x"},
      {"link/inner/f €.txt", OpenMode::readRegular, "link"},
      {"real/flink", OpenMode::readRegular, "link"},
      {"real/flink", OpenMode::read, "link"},
      {"real/up/file", OpenMode::readRegular, "link"},
      {"file/below", OpenMode::readRegular, "Not a directory"},
      {"real/none", OpenMode::readRegular, "No such file or directory"},
      {"real/fifo", OpenMode::readRegular, "not a regular file"},
      {"real/../file", OpenMode::readRegular, "Invalid argument"},
      {"real/deeper/f €.txt", OpenMode::readWrite, "Invalid argument"},
  };
  for (const auto& way : ways) {
    posix::forceElementWalk(way.elementWalk);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way.name) + " " + c.rel);
      auto got = way.folder.openBeneath(c.rel, c.mode);
      if (c.want == "mine" || c.want == "x") {
        ASSERT_TRUE(got) << got.error().message();
        char buf[16];
        auto n = (*got)->read(buf, sizeof buf);
        ASSERT_TRUE(n);
        EXPECT_EQ(std::string(buf, *n), c.want);
        EXPECT_EQ((*got)->path(), top + "/" + c.rel);
        continue;
      }
      ASSERT_FALSE(got);
      const std::string& m = got.error().message();
      EXPECT_EQ(m.find("open " + top + "/"), 0u) << m;
      if (c.want == "link") {
        // A link is ELOOP from the one call, ENOTDIR on the way otherwise.
        const int e = got.error().sysErrno();
        EXPECT_TRUE(e == ELOOP || e == ENOTDIR) << m;
      } else {
        EXPECT_TRUE(m.ends_with(c.want)) << m;
      }
    }
  }
  posix::forceElementWalk(false);
}

TEST(PosixFs, MovesBetweenFolders) {
  TempDir t;
  t.file("src/a", "a");
  t.file("src/b", "b");
  t.file("dst/taken", "old");
  t.file("outside/kept", "kept");
  t.symlink(t.str("outside/kept"), "dst/link");
  auto src = fs().openFolder(t.str("src"), false);
  auto dst = fs().openFolder(t.str("dst"), false);
  ASSERT_TRUE(src && dst);

  // Replacing: a file goes, and a link at the name is replaced itself.
  ASSERT_TRUE((*src)->moveTo("a", **dst, "taken"));
  EXPECT_EQ(slurp(t.str("dst/taken")), "a");
  EXPECT_FALSE(fs().stat(t.str("src/a")));
  t.file("src/a", "over the link");
  ASSERT_TRUE((*src)->moveTo("a", **dst, "link"));
  EXPECT_EQ(fs().stat(t.str("dst/link"))->type, FileType::regular);
  EXPECT_EQ(slurp(t.str("outside/kept")), "kept");

  // Never replacing: a taken name is EEXIST and both files stay as they were.
  Status s = (*src)->moveNew("b", **dst, "taken");
  if (!s && s.error().sysErrno() == EINVAL) {
    std::cerr << "this file system cannot move without replacing; moveNew is not checked\n";
  } else {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().sysErrno(), EEXIST);
    EXPECT_EQ(s.error().message(), "rename " + t.str("src/b") + ": File exists");
    EXPECT_EQ(slurp(t.str("dst/taken")), "a");
    ASSERT_TRUE((*src)->moveNew("b", **dst, "fresh"));
    EXPECT_EQ(slurp(t.str("dst/fresh")), "b");
  }

  // A wrapped folder is looked through; one of another kind cannot be the
  // destination.
  struct Alien final : FolderWrapper {
    using FolderWrapper::FolderWrapper;
  };
  t.file("src/c", "c");
  auto inner = fs().openFolder(t.str("dst"), false);
  ASSERT_TRUE(inner);
  Alien wrapped(std::move(*inner));
  ASSERT_TRUE((*src)->moveTo("c", wrapped, "c"));
  EXPECT_EQ(slurp(t.str("dst/c")), "c");

  struct Case {
    std::string from, to;
    int want;
  } bad[] = {
      {"missing", "x", ENOENT},
      {"../dst/c", "x", EINVAL},  // names are single elements
      {"c", "", EINVAL},
  };
  for (const auto& c : bad) {
    Status r = (*dst)->moveTo(c.from, **src, c.to);
    ASSERT_FALSE(r) << c.from;
    EXPECT_EQ(errnoName(r.error().sysErrno()), errnoName(c.want)) << c.from;
  }
}

TEST(PosixFs, RemoveFolderAndAttributes) {
  TempDir t;
  t.file("full/x", "x");
  t.dir("empty");
  ASSERT_TRUE(fs().removeFolder(t.str("empty")));
  EXPECT_FALSE(fs().stat(t.str("empty")));
  for (const std::string& p : {t.str("full"), t.str("full/x")}) {
    Status s = fs().removeFolder(p);
    ASSERT_FALSE(s) << p;
    EXPECT_NE(s.error().sysErrno(), 0) << p;
    EXPECT_TRUE(s.error().message().starts_with("remove " + p + ": ")) << s.error().message();
  }
  EXPECT_EQ(slurp(t.str("full/x")), "x");

  // Attributes: set and read back, a missing one, and a value larger than
  // the first read's buffer.
  auto f = fs().open(t.str("full/x"), OpenMode::readNoFollow);
  ASSERT_TRUE(f);
  File& file = **f;
  Status set = file.setAttribute("user.qv.test", "value");
  if (!set && (set.error().sysErrno() == ENOTSUP || set.error().sysErrno() == EOPNOTSUPP)) {
    std::cerr << "no user attributes on this file system; they are not checked\n";
    return;
  }
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(file.attribute("user.qv.test").value_or("<none>"), "value");
  const std::string big(1000, 'v');
  ASSERT_TRUE(file.setAttribute("user.qv.big", big));
  EXPECT_EQ(file.attribute("user.qv.big").value_or("<none>"), big);
  char raw[8];
  EXPECT_EQ(::getxattr(t.str("full/x").c_str(), "user.qv.test", raw, sizeof raw), 5)
      << "set on the file itself";
  auto missing = file.attribute("user.qv.missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sysErrno(), ENODATA);
  EXPECT_EQ(missing.error().message(),
            "get attribute user.qv.missing of " + t.str("full/x") + ": " + errnoText(ENODATA));
}

TEST(PosixFs, ReadRegularNeitherWaitsOnAFifoNorFollowsALink) {
  // The mode for a name that may have been swapped since it was listed: a
  // FIFO with no writer is refused at once (plain reading would wait for one
  // forever), so is a device, a link is refused, and a file reads as ever;
  // beneath a folder and by path alike.
  TempDir t;
  ASSERT_EQ(::mkfifo(t.str("fifo").c_str(), 0600), 0);
  t.file("file", "bytes");
  t.symlink(t.str("file"), "link");
  auto box = fs().openFolder(t.str(), false);
  ASSERT_TRUE(box);
  auto fifo = (*box)->open("fifo", OpenMode::readRegular);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "open " + t.str("fifo") + ": not a regular file");
  auto fifoByPath = fs().open(t.str("fifo"), OpenMode::readRegular);
  ASSERT_FALSE(fifoByPath);
  EXPECT_EQ(fifoByPath.error().message(), "open " + t.str("fifo") + ": not a regular file");
  auto device = fs().open("/dev/null", OpenMode::readRegular);
  EXPECT_FALSE(device);
  auto link = fs().open(t.str("link"), OpenMode::readRegular);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().sysErrno(), ELOOP);
  auto file = (*box)->open("file", OpenMode::readRegular);
  ASSERT_TRUE(file);
  char buf[16];
  auto n = (*file)->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "bytes");
}

TEST(PosixFs, WalkVisitsEverythingBeneathButFollowsNoLink) {
  TempDir t;
  t.file("top/a.txt", "a");
  t.file("top/sub/b.txt", "b");
  t.file("top/sub/deeper/c.txt", "c");
  t.dir("top/empty");
  t.file("outside/secret.txt", "s");
  t.symlink(t.str("outside"), "top/sub/to-outside");
  t.symlink(t.str("top/a.txt"), "top/to-file");
  auto top = fs().openFolder(t.str("top"), false);
  ASSERT_TRUE(top);

  std::map<std::string, FileType> seen;
  std::vector<std::string> order;
  Status s = walk(**top, [&](const std::string& rel, Folder& parent, const DirEntry& e) {
    seen[rel] = e.type;
    order.push_back(rel);
    // The folder given holds the entry under its own name.
    EXPECT_EQ(parent.stat(e.name)->type, e.type) << rel;
    return true;
  });
  ASSERT_TRUE(s) << s.error().message();
  const std::map<std::string, FileType> want = {
      {"a.txt", FileType::regular},       {"empty", FileType::folder},
      {"sub", FileType::folder},          {"sub/b.txt", FileType::regular},
      {"sub/deeper", FileType::folder},   {"sub/deeper/c.txt", FileType::regular},
      {"sub/to-outside", FileType::link}, {"to-file", FileType::link},
  };
  EXPECT_EQ(seen, want);
  auto at = [&](const std::string& rel) {
    return std::find(order.begin(), order.end(), rel) - order.begin();
  };
  EXPECT_LT(at("sub"), at("sub/b.txt")) << "a folder comes before what it holds";
  EXPECT_LT(at("sub/deeper"), at("sub/deeper/c.txt"));

  // The visitor ends the walk by answering false.
  int visits = 0;
  ASSERT_TRUE(walk(**top, [&](const std::string&, Folder&, const DirEntry&) {
    ++visits;
    return false;
  }));
  EXPECT_EQ(visits, 1);

  // A listing that fails beneath the top ends the walk with its error.
  struct Failing final : FolderWrapper {
    using FolderWrapper::FolderWrapper;
    Result<std::vector<DirEntry>> list() override {
      if (path().ends_with("/deeper")) return err(sysError("readdirent " + path(), EIO));
      return FolderWrapper::list();
    }
    Result<std::unique_ptr<Folder>> openFolder(const std::string& rel, bool create) override {
      auto sub = FolderWrapper::openFolder(rel, create);
      if (!sub) return sub;
      return std::unique_ptr<Folder>(std::make_unique<Failing>(std::move(*sub)));
    }
  };
  auto again = fs().openFolder(t.str("top"), false);
  ASSERT_TRUE(again);
  Failing failing(std::move(*again));
  Status broken = walk(failing, [](const std::string&, Folder&, const DirEntry&) { return true; });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "readdirent " + t.str("top/sub/deeper") + ": " + errnoText(EIO));
}

}  // namespace
}  // namespace qv
