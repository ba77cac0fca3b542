// The bridge's store against what a data folder may hold besides plain
// folders and files: links planted in a box, a file where a folder is
// needed, a folder where a file goes. Nothing may be read or written through
// a link, and a refused batch stores nothing. And a store over a file
// system that fails leaves nothing half-written behind.
#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "devbridge/store/box_folder.h"
#include "devbridge/store/uploads.h"
#include "hash/sha256.h"
#include "local_bridge/fixture.h"
#include "support/fault_fs.h"

namespace dbtest {
namespace {

using qv::sha256Hex;

using qvtest::readFile;
using qvtest::writeFile;

// Whether files in dir can carry extended attributes of users.
bool userAttrs(const fs::path& dir) {
  const fs::path p = dir / "attr-probe";
  writeFile(p, "");
  const bool ok = ::setxattr(p.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(p);
  return ok;
}

void setTime(const fs::path& p, int64_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Digest records, on the files and in .meta: what a record says is
// answered while the file keeps its size and time, and the file is hashed
// again once either changes.
TEST(DevbridgeDigestRecords, TrustedOnlyWhileSizeAndTimeMatch) {
  for (bool attrs : {true, false}) {
    SCOPED_TRACE(attrs ? "records on the files" : "records in .meta");
    qvtest::TempDir dir;
    devbridge::Store store(dir.path(), false, attrs);
    ASSERT_TRUE(store.prepare("acc"));
    const bool onFiles = attrs && userAttrs(dir.path());
    auto opened = store.openBox("acc", Box::in);
    ASSERT_TRUE(opened);
    devbridge::BoxFolder& box = **opened;
    auto w = box.create("d/f.txt");
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->write("hello", 5));
    auto info = (*w)->commit(1700000000);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->sha256, sha256Hex("hello"));

    const fs::path file = dir.path() / "acc" / "in" / "d" / "f.txt";
    std::vector<fs::path> metaFiles;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "acc" / ".meta"))
      if (e.is_regular_file()) metaFiles.push_back(e.path());
    char buf[200];
    const bool hasAttr = ::getxattr(file.c_str(), "user.quorvel.sha256", buf, sizeof buf) > 0;
    EXPECT_EQ(hasAttr, onFiles);
    ASSERT_EQ(metaFiles.size(), onFiles ? 0u : 1u);

    // A forged record with the file's size and time is believed: the
    // answer comes from the record, not from hashing the file again. On
    // the file, the record of 48 bytes and the text form written before
    // are both read.
    const devbridge::Stamp stamp{5, 1700000000000000000};
    for (bool binary : {true, false}) {
      if (binary && !onFiles) continue;
      const std::string forged = sha256Hex(binary ? "forged" : "forged as text");
      const std::string rec =
          binary ? devbridge::attrRecord(forged, stamp) : forged + " 5 1700000000000000000\n";
      EXPECT_EQ(rec.size(), binary ? 48u : 87u);
      if (onFiles) {
        ASSERT_EQ(::setxattr(file.c_str(), "user.quorvel.sha256", rec.data(), rec.size(), 0), 0);
      } else {
        std::ofstream(metaFiles[0], std::ios::binary | std::ios::trunc) << rec;
      }
      EXPECT_EQ(box.stat("d/f.txt", true)->sha256, forged) << (binary ? "48 bytes" : "text");
    }

    struct Change {
      const char* what;
      std::string content;
      int64_t mtime;
    } changes[] = {
        {"same size, another time", "HELLO", 1700000001},
        {"another size, the first time", "hello world", 1700000000},
    };
    for (const auto& c : changes) {
      {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);  // in place: same inode
        out << c.content;
      }
      setTime(file, c.mtime);
      auto got = box.stat("d/f.txt", true);
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(got->sha256, sha256Hex(c.content)) << c.what;
      // The record now holds the new digest.
      const devbridge::Stamp now{static_cast<int64_t>(c.content.size()), c.mtime * 1'000'000'000};
      if (onFiles) {
        const ssize_t n = ::getxattr(file.c_str(), "user.quorvel.sha256", buf, sizeof buf);
        ASSERT_EQ(n, 48) << c.what;
        EXPECT_EQ(devbridge::parseAttrRecord(std::string_view(buf, 48), now), sha256Hex(c.content))
            << c.what;
        // Trusted for that size and time only.
        EXPECT_FALSE(
            devbridge::parseAttrRecord(std::string_view(buf, 48), {now.size, now.mtimeNs + 1}))
            << c.what;
        EXPECT_FALSE(
            devbridge::parseAttrRecord(std::string_view(buf, 48), {now.size + 1, now.mtimeNs}))
            << c.what;
      } else {
        EXPECT_EQ(readFile(metaFiles[0]).substr(0, 64), sha256Hex(c.content)) << c.what;
      }
    }
  }
}

// A manifest large enough to be looked at by several workers: every file
// once, in byte order of the whole path ("a-b" before "a/b", which a walk of
// sorted folders would not give), each with the digest of its bytes, both
// when it is hashed for the first time and when its record answers; a link
// and a folder are no files of it.
TEST(DevbridgeManifest, ManyFilesAreListedOnceInPathOrderWithTheirDigests) {
  qvtest::TempDir dir;
  devbridge::Store store(dir.path(), false);
  ASSERT_TRUE(store.prepare("acc"));
  const fs::path out = dir.path() / "acc" / "out";
  std::map<std::string, std::string> want;  // path -> digest
  for (int i = 0; i < 6000; ++i) {
    // Folders "f00" ... and "f00-x" beside them.
    const std::string path = fmt::format("f{:02d}{}/n{:04d}", i % 40, i % 3 == 0 ? "-x" : "", i);
    const std::string content = fmt::format("file {}", i * 7919);
    fs::create_directories((out / path).parent_path());
    writeFile(out / path, content);
    want[path] = sha256Hex(content);
  }
  fs::create_directories(out / "empty");
  fs::create_symlink(out / "f00" / "n0000", out / "f00" / "zlink");
  for (const char* round : {"hashed", "from records"}) {
    auto got = store.manifest("acc", Box::out, "");
    ASSERT_TRUE(got) << round << ": " << got.error().message();
    ASSERT_EQ(got->size(), want.size()) << round;
    auto w = want.begin();
    for (const devbridge::ListEntry& e : *got) {
      ASSERT_EQ(e.path, w->first) << round;
      EXPECT_EQ(e.sha256, w->second) << round << ": " << e.path;
      EXPECT_EQ(e.name, e.path.substr(e.path.rfind('/') + 1)) << round;
      ++w;
    }
  }
}

// The store over a file system that fails: a temp file that cannot be
// made, a disk that fills up, a sync that fails. The writer answers the
// store's own error text, and nothing is left behind: no file in the box,
// no temp file.
// An upload's state file is what a restarted bridge resumes from: its
// text is fixed (keys in field order), it reads back whole, and a file
// with unknown keys or values of another type reads leniently.
TEST(DevbridgeUploadState, StateFileTextAndWayBack) {
  qvtest::TempDir dir;
  devbridge::Store store(dir.path(), false, true, qv::localFileSystem());
  ASSERT_TRUE(store.prepare("acc"));
  devbridge::Uploads uploads(store, false);
  const std::string path = "данные/файл 🙂 – €.bin";
  const std::string h = sha256Hex("x");
  auto init = uploads.init("acc", path, 2500, h, 1000);
  ASSERT_TRUE(init) << init.error().message();
  const std::string id = init->UploadID;
  const fs::path file = store.uploadsDir("acc") / id / "state.json";
  EXPECT_EQ(readFile(file), R"({"id":")" + id + R"(","path":")" + path + R"(","size":2500,)" +
                                R"("sha256":")" + h +
                                R"(","part_size":1000,"parts_total":3,"completed":false})");
  auto back = uploads.load("acc", id);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->id, id);
  EXPECT_EQ(back->path, path);
  EXPECT_EQ(back->size, 2500);
  EXPECT_EQ(back->sha256, h);
  EXPECT_EQ(back->partSize, 1000);
  EXPECT_EQ(back->partsTotal, 3);
  EXPECT_FALSE(back->completed);

  writeFile(file, R"({"extra":[1],"completed":"yes","size":"9","part_size":7.0,"id":")" + id +
                      R"(","path":5})");
  back = uploads.load("acc", id);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->path, "");
  EXPECT_EQ(back->size, 0);
  EXPECT_EQ(back->partSize, 7);
  EXPECT_FALSE(back->completed);
}

TEST(DevbridgeStoreFaults, AFailedWriteLeavesNothingBehind) {
  struct Case {
    const char* what;
    std::function<void(qvtest::FaultFs&)> arm;
    std::string wantPrefix, wantSuffix;
  } cases[] = {
      {"no temp file", [](qvtest::FaultFs& f) { f.fail(qvtest::FsCall::open, EDQUOT, "/.tmp/"); },
       ".tmp/w-", ": Disk quota exceeded"},
      {"full disk", [](qvtest::FaultFs& f) { f.fullAfter(3, "/.tmp/"); },
       "writing d/f.txt: No space left on device", ""},
      {"failing sync", [](qvtest::FaultFs& f) { f.fail(qvtest::FsCall::sync, EIO, "/.tmp/"); },
       "fsync d/f.txt: Input/output error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::TempDir dir;
    qvtest::FaultFs faulty;
    devbridge::Store store(dir.path(), true, true, faulty);
    ASSERT_TRUE(store.prepare("acc"));
    c.arm(faulty);
    qv::Error got;
    {
      auto w = store.create("acc", Box::in, "d/f.txt");
      if (w) {
        ASSERT_TRUE((*w)->write("hello", 5));
        auto info = (*w)->commit(1700000000);
        ASSERT_FALSE(info);
        got = info.error();
      } else {
        got = w.error();
      }
    }
    EXPECT_TRUE(got.message().starts_with(c.wantPrefix)) << got.message();
    EXPECT_TRUE(got.message().ends_with(c.wantSuffix)) << got.message();
    EXPECT_NE(got.sysErrno(), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "acc" / "in" / "d" / "f.txt"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "acc" / ".tmp"));
  }
}

// The counters after batches that replace files, one of them twice in the
// same batch: each file counts once, with its last size.
TEST_F(DevbridgeTest, BatchReplacementsCountOnlyTheDifference) {
  ASSERT_EQ(uploadBatch(zstdTarOf({{"r/a", std::string(10, 'a')}, {"r/b", "bbbbb"}})).status, 200);
  auto r = uploadBatch(zstdTarOf({{"r/a", "aaaa"}, {"r/c", "c"}, {"r/c", "ccc"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto s = parse(get("/api/share").body)["share"];
  EXPECT_EQ(s["files"], 3);
  EXPECT_EQ(s["used_bytes"], 4 + 5 + 3);
  EXPECT_EQ(readFile(srv->filePath(kDemo, Box::in, "r/c")), "ccc");
}

class DevbridgeStoreTest : public DevbridgeTest {
 protected:
  void SetUp() override {
    DevbridgeTest::SetUp();
    outside = dir.path() / "outside";
    writeFile(outside / "known.txt", "known");
    inBox = srv->filePath(kDemo, Box::in, "x").parent_path();
    fs::create_directory_symlink(outside, inBox / "link");
    writeFile(inBox / "file", "a file");
    writeFile(inBox / "dir" / "sub" / "known.txt", "known");
    fs::create_directory_symlink("dir", inBox / "samebox");  // a link that stays in the box
    fs::create_symlink(outside / "known.txt", inBox / "lastlink");
  }

  // What the folder outside the data folder holds, by name.
  std::map<std::string, std::string> outsideFiles() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(outside))
      if (e.is_regular_file()) out[e.path().lexically_relative(outside).string()] = readFile(e);
    return out;
  }

  fs::path outside, inBox;
};

TEST_F(DevbridgeStoreTest, BatchesNeverWriteThroughALinkOrOverAFolder) {
  const auto before = outsideFiles();
  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"link/evil.txt", 409},    // a link to a folder on the way
      {"link/known.txt", 409},   // ... naming a file that is there
      {"samebox/sub/new", 409},  // a link is refused even where it stays in the box
      {"file/below.txt", 409},   // a file where a folder is needed
      {"dir", 409},              // a folder where the file goes
      {"dir/sub", 409},          // ... deeper down
      {"dir/sub/ok.txt", 200},   // beside them, all is well
      {"fresh/a/b.txt", 200},    // folders are made
  };
  for (const auto& c : cases) {
    // A good file first: a refused batch installs nothing of it.
    auto r = uploadBatch(zstdTarOf({{"first.txt", c.path}, {c.path, "payload"}}));
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    const fs::path first = inBox / "first.txt";
    if (c.status == 200) {
      EXPECT_EQ(readFile(inBox / c.path), "payload") << c.path;
      EXPECT_EQ(readFile(first), c.path);
    } else {
      EXPECT_FALSE(fs::exists(first)) << c.path;
    }
    fs::remove(first);
  }
  // A link in the file's own place is replaced by the file, never written
  // through.
  auto r = uploadBatch(zstdTarOf({{"lastlink", "replaced"}}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::is_symlink(inBox / "lastlink"));
  EXPECT_EQ(readFile(inBox / "lastlink"), "replaced");
  EXPECT_EQ(outsideFiles(), before);
  EXPECT_TRUE(fs::is_empty(inBox.parent_path() / ".tmp"));
}

TEST_F(DevbridgeStoreTest, PlansAndListingsDoNotLookThroughALink) {
  // The files behind the links have the very size and digest asked for:
  // they must not count as held, even where the link stays in the box.
  json plan = {{"files",
                {{{"path", "link/known.txt"}, {"size", 5}, {"sha256", sha256Hex("known")}},
                 {{"path", "samebox/sub/known.txt"}, {"size", 5}, {"sha256", sha256Hex("known")}},
                 {{"path", "dir/sub/known.txt"}, {"size", 5}, {"sha256", sha256Hex("known")}},
                 {{"path", "link/known.txt/x"}, {"size", 5}},
                 {{"path", "lastlink"}, {"size", 5}},
                 {{"path", "file"}, {"size", 6}, {"sha256", sha256Hex("a file")}}}}};
  auto j = parse(post("/api/plan", plan.dump()).body);
  EXPECT_EQ(j["have"], json({"dir/sub/known.txt", "file"}));
  EXPECT_EQ(j["missing"].size(), 4u) << j.dump();

  ASSERT_TRUE(srv->putFile(kDemo, Box::out, "pub/a.txt", "a"));
  fs::create_directory_symlink(outside, srv->filePath(kDemo, Box::out, "pub/link"));
  EXPECT_EQ(get("/api/download?box=out&path=pub/link/known.txt").status, 404);
  EXPECT_EQ(get("/api/download?box=in&path=link/known.txt").status, 404);
  EXPECT_EQ(get("/api/manifest?box=out&path=pub/link").status, 404);
  auto m = parse(get("/api/manifest?box=out").body);
  ASSERT_EQ(m["files"].size(), 1u) << m.dump();
  EXPECT_EQ(m["files"][0]["path"], "pub/a.txt");
}

// A plan of many new files under folders that are not there yet, mixed with
// held ones whose folder names begin the same: a folder known missing hides
// only what lies under it.
TEST_F(DevbridgeStoreTest, PlanTellsMissingFoldersFromTheirNeighbours) {
  ASSERT_TRUE(srv->putFile(kDemo, Box::in, "abc/held.txt", "held"));
  ASSERT_TRUE(srv->putFile(kDemo, Box::in, "ab.txt", "held"));
  ASSERT_TRUE(srv->putFile(kDemo, Box::in, "new2/held.txt", "held"));
  json files = json::array();
  for (const char* p : {"ab/x.txt", "ab/deep/y.txt", "abc/held.txt", "ab.txt", "new/a/b.txt",
                        "new/a/c.txt", "new2/held.txt", "ab/z.txt"})
    files.push_back({{"path", p}, {"size", 4}, {"sha256", sha256Hex("held")}});
  auto j = parse(post("/api/plan", json({{"files", files}}).dump()).body);
  EXPECT_EQ(j["have"], json({"abc/held.txt", "ab.txt", "new2/held.txt"})) << j.dump();
  std::vector<std::string> missing;
  for (const auto& m : j["missing"]) missing.push_back(m["path"]);
  EXPECT_EQ(missing, (std::vector<std::string>{"ab/x.txt", "ab/deep/y.txt", "new/a/b.txt",
                                               "new/a/c.txt", "ab/z.txt"}));
}

}  // namespace
}  // namespace dbtest
