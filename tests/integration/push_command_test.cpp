// The push command against the local bridge: a whole folder lands byte for
// byte, a rerun sends nothing, planning and its figures, the endings.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "integration/push_fixture.h"
#include "support/tempdir.h"

using qv::api::Route;

namespace pushtest {
namespace {

// A folder with what tends to break archives and paths: empty files, nested
// folders, spaces, non-ASCII, a name longer than ustar's 100 characters that
// splits at a "/", one longer than 256 bytes, and files on both sides of
// the large-file threshold (4000), among them one whose last part is 1 byte.
std::map<std::string, std::string> mixedFolder() {
  std::map<std::string, std::string> m;
  m["empty.txt"] = "";
  m["nested/deeper/empty"] = "";
  m["with space/a file.txt"] = "hello world\n";
  m["grüße/naïve café.txt"] = "non-ascii\n";
  m[std::string(60, 'p') + "/" + std::string(70, 'q') + ".bin"] = bytesOf(1500, 1);
  // Splitting at the "/" cannot help here: the last element alone is 154 bytes, over the 100 of a
  // ustar name field, and the whole path is 305 bytes.
  m[std::string(150, 'l') + "/" + std::string(150, 'm') + ".txt"] = bytesOf(100, 2);
  // Sizes run from 300 to 1367 bytes, well below the large-file threshold, so these twelve travel
  // in batches.
  for (int i = 0; i < 12; ++i) m[fmt::format("many/f{:02}.dat", i)] = bytesOf(300 + i * 97, 10 + i);
  m["edge/below.bin"] = bytesOf(3999, 3);
  m["edge/exact.bin"] = bytesOf(4000, 4);
  m["edge/odd.bin"] = bytesOf(10001, 5);
  m["edge/big.bin"] = bytesOf(25000, 6);
  return m;
}

TEST_F(PushFixture, MixedFolderLandsByteForByteAndRerunSendsNothing) {
  auto files = mixedFolder();
  int64_t total = 0;
  for (const auto& [rel, bytes] : files) {
    put(rel, bytes);
    total += static_cast<int64_t>(bytes.size());
  }
  // The backslashes and the slash at the end must be normalised away. The rerun below spells the
  // same place "drop/box", and it finds the files there only if both spellings give the same
  // remote paths.
  auto st = push({local().string(), "--to", "\\drop\\box\\"});
  ASSERT_TRUE(st) << st.error().message() << "\n" << console.errText();
  // Comparing whole maps fails on a missing file, an extra one, a wrong name and changed bytes
  // alike.
  EXPECT_EQ(inBox("drop/box"), files);
  EXPECT_NE(
      console.errText().find(fmt::format("{} files indexed; 0 already on the bridge (0 B); {} to "
                                         "send",
                                         files.size(), files.size())),
      std::string::npos)
      << console.errText();
  EXPECT_NE(console.errText().find(fmt::format("sent {} files", files.size())), std::string::npos);
  EXPECT_NE(console.errText().find("every file verified"), std::string::npos);
  // Large files went in parts, small ones in batches; the bridge heard the
  // totals once.
  EXPECT_GT(requests(Route::UploadPart), 0);
  EXPECT_GT(requests(Route::UploadBatch), 2);
  auto done = srv->doneReports();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].files, static_cast<int64_t>(files.size()));
  EXPECT_EQ(done[0].bytes, total);

  // The counters run on across pushes, so the rerun is judged by their staying at these values,
  // not by zero.
  const int64_t batches = requests(Route::UploadBatch), parts = requests(Route::UploadPart),
                inits = requests(Route::UploadInit);
  console.clear();
  st = push({local().string(), "--to", "drop/box"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_NE(console.errText().find("nothing to send; everything is already on the bridge"),
            std::string::npos)
      << console.errText();
  EXPECT_NE(console.errText().find(fmt::format("{} already on the bridge", files.size())),
            std::string::npos);
  EXPECT_EQ(requests(Route::UploadBatch), batches);
  EXPECT_EQ(requests(Route::UploadPart), parts);
  EXPECT_EQ(requests(Route::UploadInit), inits);
  EXPECT_EQ(srv->doneReports().size(), 1u);  // no done report for nothing
}

TEST_F(PushFixture, FolderNameIsTheDefaultPrefixAndASingleFileHasNone) {
  put("a.txt", "A");
  put("sub/b.txt", "BB");
  // The slash at the end must not hide the folder's name: the prefix is still "local".
  ASSERT_TRUE(push({local().string() + "/"}));
  EXPECT_EQ(inBox("local"),
            (std::map<std::string, std::string>{{"a.txt", "A"}, {"sub/b.txt", "BB"}}));
  ASSERT_TRUE(push({(local() / "sub" / "b.txt").string()}));
  EXPECT_EQ(qvtest::readFile(srv->filePath(kToken, Box::in, "b.txt")), "BB");
  // "/" trims to an empty prefix, so the file lands at the top under its own name, as it does
  // without --to.
  ASSERT_TRUE(push({(local() / "a.txt").string(), "--to", "/"}));
  EXPECT_EQ(qvtest::readFile(srv->filePath(kToken, Box::in, "a.txt")), "A");
}

TEST(PushPrefix, Table) {
  struct Case {
    std::string to, abs;
    // Whether abs is a folder. It decides what an empty `to` means: a folder lends its last
    // element as prefix, while a file gives none, since its own name is already the relative path.
    bool folder;
    std::string want;
  } cases[] = {
      {"", "/data/proj", true, "proj"},
      {"inbox", "/data/proj", true, "inbox"},
      {"", "/data/report.pdf", false, ""},
      {"\\in\\2024\\", "/data/report.pdf", false, "in/2024"},
      {"/", "/data/proj", true, ""},
      {"", "/", true, ""},
      {"//a//b//", "/x", true, "a//b"},
      {"", "Q:/", true, ""},  // a drive's root has no last element
      {"", "Q:", true, ""},
      {"", "C:/Users/José/Отчёт – €", true, "Отчёт – €"},
      {"", "/home/名前/😀 e\xcc\x81", true, "😀 e\xcc\x81"},
  };
  // A `to` that is not empty wins over abs. Its backslashes become slashes and the slashes at both
  // ends go, but inner ones stay: "//a//b//" gives "a//b". "/" trims to nothing and does not fall
  // back to the folder's name, so it is the way to ask for the top of the box.
  for (const auto& c : cases) {
    EXPECT_EQ(qv::remotePrefix(c.to, c.abs, c.folder), c.want) << c.to << " " << c.abs;
  }
  EXPECT_EQ(qv::RemotePath("proj")("a/b.txt"), "proj/a/b.txt");
  // An empty prefix must add no separator, or the remote path would start with "/".
  EXPECT_EQ(qv::RemotePath("")("a/b.txt"), "a/b.txt");
}

TEST_F(PushFixture, DryRunListsAndSendsNothing) {
  put("a.txt", "12345");
  put("big.bin", bytesOf(5000, 1));
  auto st = push({local().string(), "--dry-run", "--to", "t", "--json"});
  ASSERT_TRUE(st) << st.error().message();
  // In a dry run with --json the plan event comes first, then one plain line per file with its
  // remote path and size. The 5005 bytes are 5 + 5000.
  EXPECT_EQ(console.outText(),
            "{\"already_there\":0,\"bytes\":5005,\"event\":\"plan\",\"files\":2,\"to_send\":2}\n"
            "t/a.txt 5\nt/big.bin 5000\n");
  EXPECT_EQ(
      requests(Route::UploadBatch) + requests(Route::UploadInit) + requests(Route::UploadDone), 0);
  EXPECT_TRUE(inBox().empty());
}

TEST_F(PushFixture, RefusalsAndUsage) {
  put("a.txt", "x");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "usage: quorvel push <folder or file> [--to <path>] [options]"},
      {{"a", "b"}, "usage: quorvel push <folder or file> [--to <path>] [options]"},
      {{"--bogus"}, "unknown option --bogus"},
      {{(dir.path() / "empty").string()}, "nothing to send"},
      {{local().string(), "--exclude", "*.txt"}, "nothing to send"},
  };
  // The "nothing to send" case above holds just the path; the folder has to exist before the loop
  // pushes it.
  fs::create_directories(dir.path() / "empty");
  for (const auto& c : cases) {
    auto st = push(c.args);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // A bridge started with "out" takes no uploads, so the push is refused although a.txt is there
  // to send. This comes last because it replaces the server the cases above ran against.
  startServer(smallLimits(), "out");
  auto st = push({local().string()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "this bridge does not receive files");
}

TEST_F(PushFixture, StreamsCapTheWorkers) {
  put("a.txt", "x");
  struct Case {
    // The bridge's limit, where 0 means no limit. The smaller of limit and workers counts: 4
    // against 8 gives 4, 10 against 8 gives 8.
    int64_t streams;
    std::string workers, want;
  } cases[] = {{4, "8", "; 4 streams\n"}, {0, "8", "; 8 streams\n"}, {10, "8", "; 8 streams\n"}};
  for (const auto& c : cases) {
    auto l = smallLimits();
    l.Streams = c.streams;
    startServer(l);
    console.clear();
    ASSERT_TRUE(push({local().string(), "--workers", c.workers, "--dry-run"}));
    // The "; " before the number and the line end after it pin the whole figure, so "18 streams"
    // could not pass for "8 streams".
    EXPECT_NE(console.errText().find(c.want), std::string::npos) << c.streams << console.errText();
  }
}

TEST_F(PushFixture, PlanChunksAndWhatThePlanLineCounts) {
  for (int i = 0; i < 5; ++i) put(fmt::format("f{}", i), std::string(10 + i, 'x'));
  auto st = push({local().string(), "--to", "c"});
  ASSERT_TRUE(st);
  // Deleting the file from the bridge's own storage makes it forget f3 while the local folder
  // stays as it was.
  ASSERT_TRUE(fs::remove(srv->filePath(kToken, Box::in, "c/f3")));
  // planPush directly with chunks of two files: three requests, and only the
  // file the bridge lost comes back.
  std::vector<qv::LocalFile> files;
  std::vector<std::string> remotes;
  for (int i = 0; i < 5; ++i) {
    // Just the relative name and the size are filled in, which is enough for a plan without
    // checksums.
    qv::LocalFile f;
    f.rel = fmt::format("f{}", i);
    f.size = 10 + i;
    remotes.push_back("c/" + f.rel);
    files.push_back(f);
  }
  const int64_t before = requests(Route::Plan);
  auto plan = qv::planPush({}, *client(), files, remotes, 2);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(requests(Route::Plan) - before, 3);
  // The index counts through the whole list, not within a chunk: f3 is the second file of the
  // second chunk, yet it is reported as 3.
  EXPECT_EQ(plan->toSend, std::vector<size_t>{3});
  EXPECT_EQ(plan->sendBytes, 13);
  EXPECT_EQ(plan->haveBytes, 10 + 11 + 12 + 14);

  console.clear();
  ASSERT_TRUE(push({local().string(), "--to", "c"}));
  // planPush asked but sent nothing, so f3 is still missing and the command must reach the same
  // split: 47 + 13 of 60 bytes.
  EXPECT_NE(
      console.errText().find("5 files indexed; 4 already on the bridge (47 B); 1 to send (13 B)"),
      std::string::npos)
      << console.errText();
}

TEST_F(PushFixture, ChecksumFindsAChangedFileOfTheSameSize) {
  put("a.txt", "aaaa");
  put("b.txt", "bbbb");
  ASSERT_TRUE(push({local().string(), "--to", "k"}));
  put("a.txt", "AAAA");  // same size: only a digest tells
  console.clear();
  // Without --checksum a file of equal size counts as present, so the changed a.txt is passed
  // over.
  ASSERT_TRUE(push({local().string(), "--to", "k"}));
  EXPECT_NE(console.errText().find("nothing to send"), std::string::npos);
  console.clear();
  ASSERT_TRUE(push({local().string(), "--to", "k", "--checksum"}));
  // b.txt still matches by digest, so one file goes out, not two.
  EXPECT_NE(console.errText().find("1 to send"), std::string::npos) << console.errText();
  EXPECT_EQ(qvtest::readFile(srv->filePath(kToken, Box::in, "k/a.txt")), "AAAA");
}

TEST_F(PushFixture, JsonModeWritesEventsOnly) {
  put("a.txt", "abc");
  ASSERT_TRUE(push({local().string(), "--json"}));
  // With --json the error stream stays empty; even the closing "every file verified" text goes to
  // standard output.
  EXPECT_EQ(console.errText(), "");
  const std::string out = console.outText();
  EXPECT_NE(out.find("\"event\":\"plan\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"event\":\"done\""), std::string::npos) << out;
  EXPECT_NE(out.find("every file verified"), std::string::npos) << out;
}

}  // namespace
}  // namespace pushtest
