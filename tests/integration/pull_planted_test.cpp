// Pull into a destination where a hostile local user planted things: links
// on the way, hard links and FIFOs under the names of temp and side files;
// names as long as a file name may be; and a disk that refuses. Nothing is
// written outside the destination or through a planted name, and a local
// error fails its file at once, with its cause, instead of being retried
// like a network error.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "integration/pull_fixture.h"
#include "local/part_file.h"
#include "platform/fs_linux.h"
#include "support/fault_fs.h"

using qv::api::Route;

namespace pulltest {
namespace {

using qvtest::FaultFs;
using qvtest::FsCall;

// "path" -> "why" of each "  failed: path: why" line.
std::map<std::string, std::string> failures(const std::string& err) {
  std::map<std::string, std::string> out;
  const std::string mark = "  failed: ";
  for (size_t at = err.find(mark); at != std::string::npos; at = err.find(mark, at + 1)) {
    const size_t start = at + mark.size();
    const size_t end = err.find('\n', start);
    const std::string line = err.substr(start, end - start);
    // Paths here have no ": " of their own.
    const size_t colon = line.find(": ");
    out[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return out;
}

class PullPlantedTest : public PullTest {
 protected:
  void TearDown() override { qv::posix::forceElementWalk(false); }
};

TEST_F(PullPlantedTest, LinksOnTheWayAreNotFollowed) {
  put("sub/evil.txt", bytesOf(100, 1));
  put("sub/deep/big.bin", bytesOf(4500, 2));  // large
  put("ok.txt", bytesOf(50, 3));
  put("final.txt", bytesOf(60, 4));
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk by elements" : "openat2");
    qv::posix::forceElementWalk(walk);
    fs::remove_all(tmp.path() / "outside");
    fs::remove_all(dest);
    const fs::path outside = tmp.path() / "outside";
    qvtest::writeFile(outside / "victim", "the user's own file");
    fs::create_directories(dest);
    fs::create_directory_symlink(outside, dest + "/sub");
    // A link as the last element is replaced by the file, not written through.
    fs::create_symlink(outside / "victim", dest + "/final.txt");

    auto st = pull({dest});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "transfer finished with 2 failed files");
    const std::string why =
        dest + "/sub is a symbolic link; a pull does not follow links in its folder";
    EXPECT_EQ(failures(console.errText()), (std::map<std::string, std::string>{
                                               {"sub/evil.txt", why}, {"sub/deep/big.bin", why}}))
        << console.errText();
    EXPECT_TRUE(clock.sleeps().empty()) << "a link does not go away by waiting";
    EXPECT_EQ(tree(outside), std::vector<std::string>{"victim"});
    EXPECT_EQ(qvtest::readFile(outside / "victim"), "the user's own file");
    EXPECT_EQ(qvtest::readFile(dest + "/ok.txt"), bytesOf(50, 3));
    EXPECT_FALSE(fs::is_symlink(dest + "/final.txt"));
    EXPECT_EQ(qvtest::readFile(dest + "/final.txt"), bytesOf(60, 4));
  }
}

TEST_F(PullPlantedTest, PlantedNamesAreNeverWrittenThrough) {
  put("docs/a.txt", bytesOf(300, 1));
  put("big.bin", bytesOf(4500, 2));   // its part file is a hard link
  put("big2.bin", bytesOf(4500, 3));  // its part file is a FIFO
  put("big3.bin", bytesOf(4500, 4));  // its done list is a hard link
  const fs::path elsewhere = tmp.path() / "elsewhere";
  const std::string own = "the user's own file, kept elsewhere\n";
  for (const char* v : {"v1", "v2", "v3"}) qvtest::writeFile(elsewhere / v, own);
  fs::create_directories(dest + "/docs");
  fs::create_hard_link(elsewhere / "v1", dest + "/docs/a.txt.quorvel-tmp");
  fs::create_hard_link(elsewhere / "v2", dest + "/big.bin.quorvel-part");
  ASSERT_EQ(::mkfifo((dest + "/big2.bin.quorvel-part").c_str(), 0666), 0);
  qvtest::writeFile(dest + "/big3.bin.quorvel-part", std::string(4500, 'x'));
  fs::create_hard_link(elsewhere / "v3", dest + "/big3.bin.quorvel-part.done");

  auto st = pull({dest});
  ASSERT_TRUE(st) << st.error().message() << console.errText();
  for (const char* v : {"v1", "v2", "v3"}) {
    EXPECT_EQ(qvtest::readFile(elsewhere / v), own) << v;
    EXPECT_EQ(fs::hard_link_count(elsewhere / v), 1u) << v << ": the planted name is gone";
  }
  for (const auto& f : tree(dest)) EXPECT_EQ(f.find(".quorvel"), std::string::npos) << f;
  EXPECT_EQ(qvtest::readFile(dest + "/docs/a.txt"), bytesOf(300, 1));
  EXPECT_EQ(qvtest::readFile(dest + "/big.bin"), bytesOf(4500, 2));
  EXPECT_EQ(qvtest::readFile(dest + "/big2.bin"), bytesOf(4500, 3));
  EXPECT_EQ(qvtest::readFile(dest + "/big3.bin"), bytesOf(4500, 4));
  // Every part of big3 was fetched: the planted list named none.
  EXPECT_EQ(srv->log().count(Route::Download), 3 * 5);
}

// Replaces the side file whose name ends in `suffix` by a file of the
// attacker's, under the same name, just before the at-th write to it: what
// a local user who can write the destination does during a download. The
// pull goes on writing the file it opened, whose name is gone.
class SwapSideFile : public qv::FileSystemWrapper {
 public:
  SwapSideFile(std::string suffix, int at)
      : FileSystemWrapper(qv::localFileSystem()), suffix_(std::move(suffix)), at_(at) {}

  qv::Result<std::unique_ptr<qv::Folder>> openFolder(const std::string& dir,
                                                     bool followLink) override {
    return wrap(base().openFolder(dir, followLink));
  }
  int swaps() {
    std::lock_guard lk(mu_);
    return swaps_;
  }
  static constexpr const char* kTheirs = "the attacker's bytes";

 private:
  qv::Result<std::unique_ptr<qv::Folder>> wrap(qv::Result<std::unique_ptr<qv::Folder>> d) {
    if (!d) return d;
    return std::unique_ptr<qv::Folder>(std::make_unique<Folders>(*this, std::move(*d)));
  }
  class Folders final : public qv::FolderWrapper {
   public:
    Folders(SwapSideFile& by, std::unique_ptr<qv::Folder> f)
        : FolderWrapper(std::move(f)), by_(by) {}
    qv::Result<std::unique_ptr<qv::Folder>> openFolder(const std::string& rel,
                                                       bool create) override {
      return by_.wrap(base().openFolder(rel, create));
    }
    qv::Result<std::unique_ptr<qv::File>> open(const std::string& name, qv::OpenMode mode,
                                               int perm) override {
      auto f = base().open(name, mode, perm);
      if (!f || !name.ends_with(by_.suffix_)) return f;
      return std::unique_ptr<qv::File>(std::make_unique<Writes>(by_, std::move(*f)));
    }

   private:
    SwapSideFile& by_;
  };
  class Writes final : public qv::FileWrapper {
   public:
    Writes(SwapSideFile& by, std::unique_ptr<qv::File> f) : FileWrapper(std::move(f)), by_(by) {}
    qv::Status writeAll(const char* d, size_t n) override {
      by_.writing(path());
      return base().writeAll(d, n);
    }
    qv::Status writeAt(const char* d, size_t n, int64_t off) override {
      by_.writing(path());
      return base().writeAt(d, n, off);
    }

   private:
    SwapSideFile& by_;
  };
  void writing(const std::string& path) {
    std::lock_guard lk(mu_);
    if (++writes_ != at_) return;
    qvtest::writeFile(path + ".theirs", kTheirs);
    fs::rename(path + ".theirs", path);
    ++swaps_;
  }

  const std::string suffix_;
  const int at_;
  std::mutex mu_;   // part workers write at once
  int writes_ = 0;  // guarded by mu_
  int swaps_ = 0;   // guarded by mu_
};

// The file that lands is the file that was written and verified: a side
// file replaced during the download fails its file, and the attacker's file
// never takes the final name.
TEST_F(PullPlantedTest, ASideFileReplacedDuringTheWriteNeverLands) {
  struct Case {
    const char* file;
    size_t size;  // below 4000 a batch file, else a large one
    const char* suffix;
    int at;
  } cases[] = {
      {"docs/small ☃.txt", 300, ".quorvel-tmp", 1},
      {"big – файл.bin", 4500, ".quorvel-part", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(dest);
    srv = qvtest::TestBridge(tmp.path() / ("bridge-" + std::string(c.suffix)))
              .accounts(pullAccounts())
              .start();
    ASSERT_TRUE(srv);
    put(c.file, bytesOf(c.size, 5));
    put("ok.txt", bytesOf(50, 6));
    SwapSideFile swap(c.suffix, c.at);
    fileSystem = &swap;
    auto st = pull({dest});
    fileSystem = &qv::localFileSystem();
    ASSERT_EQ(swap.swaps(), 1);
    ASSERT_FALSE(st) << "the pull claimed every file";
    EXPECT_EQ(st.error().message(), "transfer finished with 1 failed files");
    const auto got = failures(console.errText());
    ASSERT_EQ(got.size(), 1u) << console.errText();
    EXPECT_EQ(got.begin()->first, c.file);
    EXPECT_NE(got.begin()->second.find("was replaced by another file while it was written"),
              std::string::npos)
        << got.begin()->second;
    EXPECT_FALSE(fs::exists(dest + "/" + c.file)) << qvtest::readFile(dest + "/" + c.file);
    EXPECT_EQ(qvtest::readFile(dest + "/ok.txt"), bytesOf(50, 6));
  }
}

TEST_F(PullPlantedTest, LongNamesArePulledAndResumed) {
  const std::string small(250, 's');
  const std::string large(245, 'l');
  put("d/" + small, bytesOf(300, 1));
  put("d/" + large, bytesOf(4500, 2));
  // One part fails for good in the first run; the rest stay on the done
  // list, under a name that fits.
  srv->faults().failNext(Route::Download, 1, 404);
  auto st = pull({dest});
  ASSERT_FALSE(st);
  EXPECT_EQ(failures(console.errText()),
            (std::map<std::string, std::string>{{"d/" + large, "1 parts failed"}}))
      << console.errText();
  EXPECT_EQ(qvtest::readFile(dest + "/d/" + small), bytesOf(300, 1));
  const qv::PartNames side = qv::partNamesOf(large);
  EXPECT_EQ(qv::parseDoneList(qvtest::readFile(dest + "/d/" + side.done)).size(), 4u);

  const int before = srv->log().count(Route::Download);
  st = pull({dest});
  ASSERT_TRUE(st) << st.error().message() << console.errText();
  EXPECT_EQ(srv->log().count(Route::Download) - before, 1) << "only the missing part";
  EXPECT_EQ(qvtest::readFile(dest + "/d/" + large), bytesOf(4500, 2));
  EXPECT_EQ(tree(dest + "/d"), (std::vector<std::string>{large, small}));
}

TEST_F(PullPlantedTest, LocalErrorsFailTheirFilesAtOnceWithTheirCause) {
  const std::string full = "No space left on device";
  struct Case {
    const char* name;
    std::function<void(FaultFs&, const std::string& dest)> fault;
    // The failed files and a piece of the cause each must give; the large
    // file's is matched as a whole.
    std::map<std::string, std::string> failed;
    std::string largeWhy;  // regex; "" when large.bin arrives
  } cases[] = {
      {"one name too long",
       [](FaultFs& f, const std::string&) { f.fail(FsCall::open, ENAMETOOLONG, "/f2."); },
       {{"small/f2", "File name too long"}},
       ""},
      {"a folder where a file should be",
       [](FaultFs&, const std::string& d) { qvtest::writeFile(d + "/small/f3/inside", "x"); },
       {{"small/f3", "Is a directory"}},
       ""},
      {"a file where a folder should be",
       [](FaultFs&, const std::string& d) { qvtest::writeFile(d + "/small", "x"); },
       {{"small/f0", "is in the way"},
        {"small/f1", "is in the way"},
        {"small/f2", "is in the way"},
        {"small/f3", "is in the way"},
        {"small/f4", "is in the way"}},
       ""},
      {"a full disk",
       [](FaultFs& f, const std::string&) { f.fullAfter(150); },
       {{"small/f0", full},
        {"small/f1", full},
        {"small/f2", full},
        {"small/f3", full},
        {"small/f4", full}},
       "[0-9]+ parts failed: write .*/large\\.bin\\.quorvel-part: No space left on device"},
      {"a read-only disk",
       [](FaultFs& f, const std::string&) { f.fail(FsCall::open, EROFS); },
       {{"small/f0", "Read-only file system"},
        {"small/f1", "Read-only file system"},
        {"small/f2", "Read-only file system"},
        {"small/f3", "Read-only file system"},
        {"small/f4", "Read-only file system"}},
       "open .*/large\\.bin\\.quorvel-part: Read-only file system"},
  };
  for (int i = 0; i < 5; ++i) put("small/f" + std::to_string(i), bytesOf(100 + i, i));
  put("large.bin", bytesOf(4500, 9));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    fs::create_directories(dest);
    FaultFs faulty;
    fileSystem = &faulty;
    c.fault(faulty, dest);
    const int batches = srv->log().count(Route::DownloadBatch);
    const size_t sleeps = clock.sleeps().size();
    auto st = pull({dest});
    fileSystem = &qv::localFileSystem();
    ASSERT_FALSE(st);
    auto got = failures(console.errText());
    if (!c.largeWhy.empty()) {
      ASSERT_TRUE(got.contains("large.bin")) << console.errText();
      EXPECT_TRUE(std::regex_match(got["large.bin"], std::regex(c.largeWhy))) << got["large.bin"];
      got.erase("large.bin");
    } else {
      EXPECT_EQ(qvtest::readFile(dest + "/large.bin"), bytesOf(4500, 9));
    }
    ASSERT_EQ(got.size(), c.failed.size()) << console.errText();
    for (const auto& [path, why] : c.failed) {
      EXPECT_NE(got[path].find(why), std::string::npos) << path << ": " << got[path];
    }
    // Each file that did not fail arrived, in the one batch request.
    for (int i = 0; i < 5; ++i) {
      const std::string p = "small/f" + std::to_string(i);
      if (!c.failed.contains(p)) {
        EXPECT_EQ(qvtest::readFile(dest + "/" + p), bytesOf(100 + i, i)) << p;
      }
    }
    EXPECT_EQ(srv->log().count(Route::DownloadBatch) - batches, 1);
    EXPECT_EQ(clock.sleeps().size(), sleeps) << "no back-off: the disk will not change its mind";
  }
}

}  // namespace
}  // namespace pulltest
