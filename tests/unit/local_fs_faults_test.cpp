// Local files when the file system fails under them, in process: a disk
// that fills up, a device that fails a read or a write, a rename or a folder
// that is refused. Each leaves no half-written file under a final name and
// no stray temp file, and says what failed in the file system's own words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/progress.h"
#include "local/hash.h"
#include "local/index.h"
#include "local/part_file.h"
#include "local/prefix_digest.h"
#include "local/write_verified.h"
#include "support/fault_fs.h"
#include "support/tempdir.h"

namespace qv {
namespace {

using qvtest::FaultFs;
using qvtest::FsCall;
using qvtest::TempDir;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

ByteSource sourceOf(std::string data) {
  return [data = std::move(data), at = size_t{0}](char* buf, size_t n) mutable -> Result<size_t> {
    const size_t k = std::min(n, data.size() - at);
    std::copy_n(data.data() + at, k, buf);
    at += k;
    return k;
  };
}

std::string slurp(const std::string& path) {
  auto f = localFileSystem().open(path, OpenMode::read);
  if (!f) return "<" + f.error().message() + ">";
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = (*f)->read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (auto l = localFileSystem().list(dir))
    for (const auto& e : *l) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteVerifiedFaults, LeaveTheOldFileAndNoTempFile) {
  const std::string data = pattern(600 * 1024);  // three copy chunks
  struct Case {
    const char* name;
    std::function<void(FaultFs&)> fault;
    const char* want;  // after the path of the temp file
  } cases[] = {
      {"full from the start", [](FaultFs& f) { f.fullAfter(0); },
       "write {tmp}: No space left on device"},
      {"full in the second chunk", [](FaultFs& f) { f.fullAfter(300 * 1024); },
       "write {tmp}: No space left on device"},
      {"temp file refused", [](FaultFs& f) { f.fail(FsCall::open, EDQUOT, ".quorvel-tmp"); },
       "open {tmp}: Disk quota exceeded"},
      {"device fails a later write", [](FaultFs& f) { f.fail(FsCall::write, EIO, "", 1); },
       "write {tmp}: Input/output error"},
  };
  for (const auto& c : cases) {
    TempDir t;
    const std::string path = t.file("f", "the old file");
    const std::string tmp = path + kTmpSuffix;
    FaultFs fs;
    c.fault(fs);
    Result<Written> w = writeVerified(fs, path, sourceOf(data), std::nullopt);
    ASSERT_FALSE(w) << c.name;
    std::string want = c.want;
    want.replace(want.find("{tmp}"), 5, tmp);
    EXPECT_EQ(w.error().message(), want) << c.name;
    EXPECT_EQ(slurp(path), "the old file") << c.name;
    EXPECT_EQ(names(t.str()), std::vector<std::string>{"f"}) << c.name;
  }
}

TEST(WriteVerifiedFaults, RefusedRenameKeepsTheOldFileAndTheNextAttemptPlaces) {
  TempDir t;
  const std::string data = pattern(300 * 1024);
  const std::string path = t.file("sub/f", "the old file");
  {
    FaultFs fs;
    fs.fail(FsCall::replace, EXDEV);
    Result<Written> w = writeVerified(fs, path, sourceOf(data), std::nullopt);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "rename " + path + kTmpSuffix + ": Invalid cross-device link");
    EXPECT_EQ(slurp(path), "the old file");
  }
  // The temp file stays; the next attempt truncates it and takes its place.
  const std::string shorter = pattern(1000);
  FaultFs fs;
  fs.fail(FsCall::setTimes, EPERM);  // a time that cannot be set is no failure
  Result<Written> w = writeVerified(fs, path, sourceOf(shorter), SysTime(std::chrono::seconds(1)));
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(w->placed);
  EXPECT_EQ(w->bytes, 1000);
  EXPECT_EQ(slurp(path), shorter);
  EXPECT_EQ(names(t.str("sub")), std::vector<std::string>{"f"});
  EXPECT_EQ(fs.fired(FsCall::setTimes), 1);
}

TEST(WriteVerifiedFaults, RefusedFolderMakesNothing) {
  TempDir t;
  FaultFs fs;
  fs.fail(FsCall::makeFolders, EACCES);
  const std::string path = t.str("a/b/f");
  Result<Written> w = writeVerified(fs, path, sourceOf("x"), std::nullopt);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "mkdir " + t.str("a/b") + ": Permission denied");
  EXPECT_TRUE(names(t.str()).empty());
}

TEST(DoneListFaults, AListCutShortNamesNoUnfinishedPart) {
  // The list is rewritten whole on every add; a disk that fills during the
  // rewrite leaves a prefix of the new text. Whatever the cut, the parts a
  // later run reads back were all finished: "5 7 12" must not bring back a
  // part 12 that never was.
  const std::set<int64_t> added = {5, 7, 123};
  const std::string text = formatDoneList(added);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    TempDir t;
    const std::string p = t.str("f.quorvel-part.done");
    FaultFs fs;
    DoneList d(fs, p);
    d.add(5);
    d.add(7);
    fs.fullAfter(static_cast<int64_t>(cut), ".done");
    d.add(123);
    EXPECT_TRUE(d.has(123)) << "the set runs ahead of a list that could not be written";

    DoneList again(localFileSystem(), p);
    again.load();
    std::set<int64_t> back;
    for (int64_t i = 0; i < 200; ++i)
      if (again.has(i)) back.insert(i);
    EXPECT_TRUE(std::includes(added.begin(), added.end(), back.begin(), back.end()))
        << "cut at " << cut << ": read back " << formatDoneList(back);
    if (cut == text.size()) {
      EXPECT_EQ(back, added);
    }
  }
  // A list that cannot even be opened stays as it was.
  TempDir t;
  const std::string p = t.str("g.done");
  FaultFs fs;
  DoneList d(fs, p);
  d.add(1);
  fs.fail(FsCall::open, EACCES, ".done");
  d.add(2);
  DoneList again(localFileSystem(), p);
  again.load();
  EXPECT_TRUE(again.has(1));
  EXPECT_FALSE(again.has(2));
}

TEST(PartFileFaults, FailedWritesLeaveTheListToPartsWhoseBytesAreOnDisk) {
  // Parts land in order until the disk is full; as a download does, a part
  // goes on the done list only once its write succeeded. The list and the
  // part file share the disk, so the list's own rewrite may be cut short
  // too. Whatever the disk's room, every part the list names, read back by
  // a later run, holds its bytes.
  constexpr int64_t kPart = 4096, kParts = 8;
  const std::string data = pattern(kPart * kParts);
  // 8196: parts 0 and 1 land, and the list's "0 1 " is cut to "0 ".
  for (int64_t room : {0, 5000, 8196, 9000, 12300, 20000, 30000}) {
    TempDir t;
    const std::string p = t.str("f.quorvel-part");
    FaultFs fs;
    PartFile pf;
    ASSERT_TRUE(pf.open(fs, p, kPart * kParts));
    DoneList done(fs, p + kDoneSuffix);
    fs.fullAfter(room);
    int failed = 0;
    for (int64_t i = 0; i < kParts; ++i) {
      Status s = pf.writeAt(data.data() + i * kPart, kPart, i * kPart);
      if (s) {
        done.add(i);
      } else {
        ++failed;
        EXPECT_EQ(s.error().message(), "write " + p + ": No space left on device");
      }
    }
    EXPECT_GT(failed, 0) << room;
    pf.close();

    DoneList again(localFileSystem(), p + kDoneSuffix);
    again.load();
    const std::string onDisk = slurp(p);
    ASSERT_EQ(onDisk.size(), data.size()) << "the part file keeps its full length";
    for (int64_t i = 0; i < kParts; ++i) {
      if (!again.has(i)) continue;
      EXPECT_EQ(onDisk.substr(i * kPart, kPart), data.substr(i * kPart, kPart))
          << "room " << room << ": part " << i << " is listed but not on disk";
    }
  }
}

TEST(PartFileFaults, OpenAndReadErrors) {
  TempDir t;
  const std::string p = t.str("f.quorvel-part");
  {
    FaultFs fs;
    fs.fail(FsCall::setLength, EFBIG);
    PartFile pf;
    Status s = pf.open(fs, p, int64_t{1} << 40);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "set length of " + p + ": File too large");
  }
  // The part file existed after that attempt (empty), which a resume asks.
  FaultFs fs;
  PartFile pf;
  ASSERT_TRUE(pf.open(fs, p, 3 * 1024));
  EXPECT_TRUE(pf.existed());
  EXPECT_EQ(pf.oldSize(), 0);
  ASSERT_TRUE(pf.writeAt(pattern(3 * 1024).data(), 3 * 1024, 0));
  // The digest that follows the parts reports a read that fails under it.
  fs.fail(FsCall::read, EIO, "", 1);
  PrefixDigest digest(pf, 3 * 1024, 1024, 3);
  digest.partDone(0);
  digest.partDone(1);
  Result<std::string> sha = digest.finish();
  ASSERT_FALSE(sha);
  EXPECT_EQ(sha.error().message(), "read " + p + ": Input/output error");
}

TEST(HashFaults, AFileThatFailsMidwayKeepsNoDigest) {
  TempDir t;
  const std::string big = t.file("big", pattern(600 * 1024));
  const std::string small = t.file("small", "abc");
  FaultFs fs;
  fs.fail(FsCall::read, EIO, "big", 1);  // the second chunk, and every read after it
  Result<std::string> d = sha256File(fs, big);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "read " + big + ": Input/output error");

  std::vector<LocalFile> files = {{"big", big, 0, {}, {}}, {"small", small, 3, {}, {}}};
  hashAll(fs, {}, files, 2);
  EXPECT_EQ(files[0].sha, "");
  EXPECT_EQ(files[1].sha, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

struct Capture final : ConsoleOut {
  std::string o, e;
  void out(std::string_view s) override { o += s; }
  void err(std::string_view s) override { e += s; }
};

TEST(IndexFaults, FoldersThatFailAreWarnedAndFilesThatFailSkipped) {
  TempDir t;
  for (const char* f : {"top", "a/x", "a/y", "b/y", "b/c/z", "d/w"}) t.file(f, "1");
  const std::string r = t.str();
  FaultFs fs;
  fs.fail(FsCall::list, EIO, r + "/b");           // b and so b/c
  fs.fail(FsCall::openFolder, EMFILE, r + "/d");  // d
  fs.fail(FsCall::folderStat, EIO, r + "/a/y");   // a file whose status fails: skipped silently
  Capture con;
  Progress rep(false, realClock(), con);
  auto got = index(fs, {}, r, {}, rep);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> rels;
  for (const auto& f : *got) rels.push_back(f.rel);
  EXPECT_EQ(rels, (std::vector<std::string>{"a/x", "top"}));
  EXPECT_NE(con.e.find("cannot read " + r + "/b: readdirent " + r + "/b: Input/output error"),
            std::string::npos)
      << con.e;
  EXPECT_NE(con.e.find("cannot read " + r + "/d: open " + r + "/d: Too many open files"),
            std::string::npos)
      << con.e;
  EXPECT_EQ(con.e.find("a/y"), std::string::npos) << con.e;

  fs.fail(FsCall::stat, EACCES, r);
  auto root = index(fs, {}, r, {}, rep);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "stat " + r + ": Permission denied");
}

}  // namespace
}  // namespace qv
