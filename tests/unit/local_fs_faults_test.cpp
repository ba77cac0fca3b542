// Local files when the file system fails under them, in process: a disk
// that fills up, a device that fails a read or a write, a rename or a folder
// that is refused. Each leaves no half-written file under a final name and
// no stray temp file, and says what failed in the file system's own words.
#include <gtest/gtest.h>

#include <fmt/format.h>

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
#include "platform/errnos.h"
#include "platform/shown_path.h"
#include "support/fault_fs.h"
#include "support/tempdir.h"
#include "support/test_bytes.h"

namespace qv {
namespace {

using qvtest::FaultFs;
using qvtest::FsCall;
using qvtest::sourceOf;
using qvtest::TempDir;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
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

// The folder t on fs, opened as a pull opens its destination.
std::unique_ptr<Folder> folderOf(FileSystem& fs, const std::string& dir) {
  auto f = fs.openFolder(dir, true);
  EXPECT_TRUE(f) << f.error().message();
  return f ? std::move(*f) : nullptr;
}

TEST(WriteVerifiedFaults, LeaveTheOldFileAndNoTempFile) {
  const std::string data = pattern(600 * 1024);  // three copy chunks
  struct Case {
    const char* name;
    std::function<void(FaultFs&)> fault;
    std::string want;  // {tmp}: the path of the temp file
  } cases[] = {
      {"full from the start", [](FaultFs& f) { f.fullAfter(0); },
       "write {tmp}: No space left on device"},
      {"full in the second chunk", [](FaultFs& f) { f.fullAfter(300 * 1024); },
       "write {tmp}: No space left on device"},
      {"temp file refused", [](FaultFs& f) { f.fail(FsCall::open, EDQUOT, ".quorvel-tmp"); },
       "open {tmp}: " + errnoText(EDQUOT)},
      {"device fails a later write", [](FaultFs& f) { f.fail(FsCall::write, EIO, "", 1); },
       "write {tmp}: Input/output error"},
      {"rename refused", [](FaultFs& f) { f.fail(FsCall::replace, EXDEV); },
       "rename {tmp}: Invalid cross-device link"},
  };
  for (const auto& c : cases) {
    TempDir t;
    const std::string path = t.file("f", "the old file");
    FaultFs fs;
    auto dir = folderOf(fs, t.str());
    ASSERT_TRUE(dir);
    c.fault(fs);
    Result<Written> w = writeVerified(*dir, "f", sourceOf(data), std::nullopt);
    ASSERT_FALSE(w) << c.name;
    std::string want = c.want;
    want.replace(want.find("{tmp}"), 5, path + kTmpSuffix);
    EXPECT_EQ(w.error().message(), want) << c.name;
    EXPECT_EQ(w.error().kind(), ErrorKind::local) << c.name;
    EXPECT_EQ(slurp(path), "the old file") << c.name;
    EXPECT_EQ(names(t.str()), std::vector<std::string>{"f"}) << c.name;
  }
}

TEST(WriteVerifiedFaults, RefusedTimeIsNoFailureAndAMismatchPlacesNothing) {
  TempDir t;
  const std::string path = t.file("f", "the old file");
  FaultFs fs;
  auto dir = folderOf(fs, t.str());
  ASSERT_TRUE(dir);
  fs.fail(FsCall::fileSetTimes, EPERM);  // a time that cannot be set is no failure
  const std::string data = pattern(1000);
  const Expect wrong{1000, std::string(64, '0')};
  Result<Written> w =
      writeVerified(*dir, "f", sourceOf(data), SysTime(std::chrono::seconds(1)), &wrong);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_FALSE(w->placed);
  EXPECT_EQ(slurp(path), "the old file");
  EXPECT_EQ(names(t.str()), std::vector<std::string>{"f"});

  w = writeVerified(*dir, "f", sourceOf(data), SysTime(std::chrono::seconds(1)));
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(w->placed);
  EXPECT_EQ(w->bytes, 1000);
  EXPECT_EQ(slurp(path), data);
  EXPECT_EQ(names(t.str()), std::vector<std::string>{"f"});
  EXPECT_EQ(fs.fired(FsCall::fileSetTimes), 2);
}

// The parts below 200 that the done list `name` in dir names, as a later
// run reads them back.
std::set<int64_t> readBack(const std::string& dir, const std::string& name) {
  auto folder = localFileSystem().openFolder(dir, true);
  if (!folder) return {-1};
  DoneList again(**folder, name);
  again.load();
  std::set<int64_t> back;
  for (int64_t i = 0; i < 200; ++i)
    if (again.has(i)) back.insert(i);
  return back;
}

TEST(DoneListFaults, AListCutShortNamesNoUnfinishedPartAndLosesNone) {
  // The first part of a run writes the whole list to a fresh file that
  // replaces the old list; later parts are appended. A disk that fills in
  // either write leaves the old list or a prefix of the new text. Whatever
  // the cut, the parts a later run reads back were all finished ("5 7 12"
  // must not bring back a part 12 that never was), and none that the old
  // list named is lost.
  const std::set<int64_t> before = {5};
  const std::set<int64_t> added = {5, 7, 123};
  for (const bool cutTheFirstWrite : {true, false}) {
    for (size_t cut = 0; cut <= 8; ++cut) {
      TempDir t;
      const std::string name = "f.quorvel-part.done";
      t.file(name, formatDoneList(before));
      FaultFs fs;
      auto dir = folderOf(fs, t.str());
      ASSERT_TRUE(dir);
      DoneList d(*dir, name);
      d.load();
      if (cutTheFirstWrite) fs.fullAfter(static_cast<int64_t>(cut), ".done");
      d.add(7);
      if (!cutTheFirstWrite) fs.fullAfter(static_cast<int64_t>(cut), ".done");
      d.add(123);
      EXPECT_TRUE(d.has(123)) << "the set runs ahead of a list that could not be written";

      const std::set<int64_t> back = readBack(t.str(), name);
      const std::string why =
          fmt::format("{} cut at {}: read back {}", cutTheFirstWrite ? "first write" : "append",
                      cut, formatDoneList(back));
      EXPECT_TRUE(std::includes(added.begin(), added.end(), back.begin(), back.end())) << why;
      EXPECT_TRUE(std::includes(back.begin(), back.end(), before.begin(), before.end())) << why;
      if (!cutTheFirstWrite && cut >= 4) {
        EXPECT_EQ(back, added) << why;
      }
      EXPECT_EQ(names(t.str()), std::vector<std::string>{name}) << why << ": no temp file stays";
    }
  }
}

TEST(DoneListFaults, WritesGrowWithThePartsNotTheirSquare) {
  // A bridge may ask for millions of parts. Rewriting the whole list after
  // each would write about N * N / 2 numbers; the list is written once and
  // then appended to. The disk here has room for twice the final list and
  // the temp file's first copy: enough only when the writes stay linear.
  constexpr int64_t kParts = 20000;
  std::set<int64_t> all;
  for (int64_t i = 0; i < kParts; ++i) all.insert(i);
  const std::string text = formatDoneList(all);
  TempDir t;
  FaultFs fs;
  auto dir = folderOf(fs, t.str());
  ASSERT_TRUE(dir);
  fs.fullAfter(static_cast<int64_t>(2 * text.size()), ".done");
  {
    DoneList d(*dir, "big.quorvel-part.done");
    for (int64_t i = kParts - 1; i >= 0; --i) d.add(i);
  }
  EXPECT_EQ(parseDoneList(slurp(t.str("big.quorvel-part.done"))), all);
}

TEST(DoneListFaults, AListThatCannotBeWrittenIsLeftAsItWas) {
  TempDir t;
  const std::string name = "g.quorvel-part.done";
  t.file(name, "1 ");
  FaultFs fs;
  auto dir = folderOf(fs, t.str());
  ASSERT_TRUE(dir);
  DoneList d(*dir, name);
  d.load();
  fs.fail(FsCall::open, EACCES, ".quorvel-tmp");
  d.add(2);
  d.add(3);
  EXPECT_TRUE(d.has(3));
  EXPECT_EQ(fs.fired(FsCall::open), 1) << "a list that failed once is not tried part after part";
  EXPECT_EQ(slurp(t.str(name)), "1 ");
}

TEST(PartFileFaults, FailedWritesLeaveTheListToPartsWhoseBytesAreOnDisk) {
  // Parts land in order until the disk is full; as a download does, a part
  // goes on the done list only once its write succeeded. The list and the
  // part file share the disk, so the list's own writes may be cut short
  // too. Whatever the disk's room, every part the list names, read back by
  // a later run, holds its bytes.
  constexpr int64_t kPart = 4096, kParts = 8;
  const std::string data = pattern(kPart * kParts);
  // 8195: parts 0 and 1 land, and the list's "1 " is cut to "1".
  for (int64_t room : {0, 5000, 8195, 8196, 9000, 12300, 20000, 30000}) {
    TempDir t;
    const std::string p = t.str("f.quorvel-part");
    FaultFs fs;
    auto dir = folderOf(fs, t.str());
    ASSERT_TRUE(dir);
    PartFile pf;
    ASSERT_TRUE(pf.open(*dir, "f.quorvel-part", kPart * kParts));
    DoneList done(*dir, std::string("f.quorvel-part") + kDoneSuffix);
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

    auto plain = localFileSystem().openFolder(t.str(), true);
    ASSERT_TRUE(plain);
    DoneList again(**plain, std::string("f.quorvel-part") + kDoneSuffix);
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
    auto dir = folderOf(fs, t.str());
    ASSERT_TRUE(dir);
    fs.fail(FsCall::setLength, EFBIG);
    PartFile pf;
    Status s = pf.open(*dir, "f.quorvel-part", int64_t{1} << 40);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "set length of " + p + ": File too large");
  }
  // The part file existed after that attempt (empty), which a resume asks.
  FaultFs fs;
  auto dir = folderOf(fs, t.str());
  ASSERT_TRUE(dir);
  PartFile pf;
  ASSERT_TRUE(pf.open(*dir, "f.quorvel-part", 3 * 1024));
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

  std::vector<LocalFile> files = {localFileAt("big", big), localFileAt("small", small, 3)};
  hashAll(LocalSource(fs), {}, files, 2);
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
  // The folder as this system shows paths; the fault's own text as it made it.
  EXPECT_NE(con.e.find("cannot read " + shownPath(r + "/b") + ": readdirent " + r +
                       "/b: Input/output error"),
            std::string::npos)
      << con.e;
  EXPECT_NE(
      con.e.find("cannot read " + shownPath(r + "/d") + ": open " + r + "/d: Too many open files"),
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
