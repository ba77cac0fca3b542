#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hash/sha256.h"
#include "local/hash.h"
#include "local/index.h"
#include "support/tempdir.h"
#include "support/unprivileged.h"

namespace qv {
namespace {

using qvtest::TempDir;
namespace fs = std::filesystem;

TEST(Sha256File, KnownDigests) {
  TempDir t;
  struct Case {
    std::string content;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Several read chunks.
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    auto got = sha256File(localFileSystem(), t.file("f", c.content));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.content.size() << " bytes";
  }
}

TEST(Sha256File, FileSystemErrors) {
  TempDir t;
  std::string missing = t.str("missing");
  std::string dir = t.dir("dir");
  // The target is created just below, so by the time the link is opened it leads to a regular file
  // and the refusal is due to the link alone.
  t.symlink(t.str("locked"), "link");
  std::string link = t.str("link");
  std::string locked = t.file("locked", "secret");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  struct Case {
    std::string path, want;
  } cases[] = {
      {missing, "open " + missing + ": No such file or directory"},
      // Only a regular file is read, and never through a link: what was
      // listed as a file may have been swapped since.
      {dir, "open " + dir + ": not a regular file"},
      {link, "open " + link + ": Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    auto got = sha256File(localFileSystem(), c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Mode 0 does not stop root, so without dropping privileges the open could succeed.
  qvtest::runUnprivileged([&] {
    auto got = sha256File(localFileSystem(), locked);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "open " + locked + ": Permission denied");
  });
}

std::vector<LocalFile> files(TempDir& t, int n) {
  std::vector<LocalFile> out;
  for (int i = 0; i < n; ++i) {
    std::string rel = "f" + std::to_string(i);
    out.push_back(
        localFileAt(rel, t.file(rel, std::string(i * 997, static_cast<char>('a' + i % 26)))));
  }
  return out;
}

// Small files are hashed side by side where the CPU has vector lanes for
// it, larger ones one at a time; every digest must match the plain one,
// also for a file listed small that has grown since, and across the
// batches a worker holds (hundreds of files).
TEST(HashAll, HashesEveryReadableFileAndSkipsTheRest) {
  TempDir t;
  auto list = files(t, 40);
  ASSERT_EQ(::unlink(list[7].abs().c_str()), 0);     // removed after indexing
  list[9].setBase(internPath(t.dir("adir")), true);  // cannot be read
  list.push_back(localFileAt("grown", t.file("grown", std::string(200000, 'g')), 10));
  for (int i = 0; i < 700; ++i) {
    const std::string rel = "s" + std::to_string(i);
    list.push_back(localFileAt(rel, t.file(rel, std::string(i, static_cast<char>(i))), i));
  }
  hashAll(LocalSource(localFileSystem()), {}, list, 8);
  for (size_t i = 0; i < list.size(); ++i) {
    if (i == 7 || i == 9) {
      EXPECT_EQ(list[i].sha, "") << i;
      continue;
    }
    auto want = sha256File(localFileSystem(), list[i].abs());
    ASSERT_TRUE(want);
    EXPECT_EQ(list[i].sha, *want) << i;
  }
  EXPECT_EQ(list[0].sha, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashAll, EmptyListAndCancelledToken) {
  std::vector<LocalFile> none;
  hashAll(LocalSource(localFileSystem()), {}, none, 8);
  EXPECT_TRUE(none.empty());
  TempDir t;
  auto list = files(t, 5);
  std::stop_source stop;
  stop.request_stop();
  hashAll(LocalSource(localFileSystem()), stop.get_token(), list, 8);
  for (const auto& f : list) EXPECT_EQ(f.sha, "") << f.rel;
}

struct Quiet final : ConsoleOut {
  void out(std::string_view) override {}
  void err(std::string_view) override {}
};

// The hash pass of a push with --checksum and of verify reads the files
// the index listed beneath the folder it opened. A folder swapped for a link
// after the index leaves its files without a digest (small ones, hashed
// side by side, and large ones, streamed), never with the digests of what
// the link names.
TEST(HashAll, AFolderSwappedForALinkAfterTheIndexIsNotHashed) {
  TempDir t;
  const std::string small(100, 's'), large(200000, 'L');
  t.file("tree/top.txt", "top");
  t.file("tree/sub/small €.txt", small);
  t.file("tree/sub/large.bin", large);
  t.file("elsewhere/small €.txt", "other bytes");
  t.file("elsewhere/large.bin", std::string(200000, 'X'));
  Quiet con;
  Progress rep(false, realClock(), con);
  auto tree = indexTree(localFileSystem(), {}, t.str("tree"), {}, rep);
  ASSERT_TRUE(tree) << tree.error().message();
  ASSERT_EQ(tree->files.size(), 3u);
  fs::rename(t.str("tree/sub"), t.str("tree/sub-moved"));
  t.symlink(t.str("elsewhere"), "tree/sub");

  hashAll(tree->source, {}, tree->files, 8);
  std::map<std::string, std::string> got;
  for (const LocalFile& f : tree->files) got[f.rel] = f.sha;
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"sub/large.bin", ""},
                     {"sub/small €.txt", ""},
                     {"top.txt", sha256Hex("top")},
                 }));
}

}  // namespace
}  // namespace qv
