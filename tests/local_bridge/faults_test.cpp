// Fault injection of the local bridge: each fault acts as asked, the count
// of firings says so, and the bridge behaves normally once it is used up.
#include <chrono>
#include <thread>

#include "hash/sha256.h"
#include "local_bridge/fixture.h"
#include "support/tempdir.h"

using qv::api::Route;

namespace dbtest {
namespace {

using qv::sha256Hex;
namespace fault = devbridge::fault;

TEST_F(DevbridgeTest, FaultStatusAnswersWithRetryAfter) {
  // The next two part uploads get 503 with Retry-After 7. The init that follows is on another
  // route and does not use up a firing.
  srv->faults().failNext(Route::UploadPart, 2, 503, 7);
  json init = {{"path", "f.bin"}, {"sha256", sha256Hex(std::string(1500, 'f'))}, {"size", 1500}};
  std::string id = parse(post("/api/upload/init", init.dump()).body)["upload_id"];
  std::string part(1000, 'f');
  for (int i = 0; i < 2; ++i) {
    auto r = putPart(id, 0, part, sha256Hex(part));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.headers["retry-after"], "7");
    EXPECT_TRUE(parse(r.body)["error"].is_string());
  }
  EXPECT_EQ(putPart(id, 0, part, sha256Hex(part)).status, 200);
  EXPECT_EQ(srv->faults().fired(fault::kStatus, Route::UploadPart), 2);
  // Part 0 was sent three times and is logged once as uploaded: a request answered by the fault
  // stores nothing.
  EXPECT_EQ(srv->log().partsUploaded(id), (std::vector<int64_t>{0}));
  EXPECT_EQ(srv->log().count(Route::UploadPart, 503), 2);

  // A busy bridge on every route until cleared; other statuses without Retry-After.
  srv->faults().failNext(devbridge::kAnyRoute, -1, 503, 1);
  // A count of -1 has no end, so the fault goes on hitting each route until clear().
  EXPECT_EQ(get("/api/share").status, 503);
  EXPECT_EQ(post("/api/plan", R"({"files":[]})").status, 503);
  srv->faults().clear();
  EXPECT_EQ(get("/api/share").status, 200);
  srv->faults().failNext(Route::Manifest, 1, 500);
  auto r = get("/api/manifest?box=out&path=");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.headers.count("retry-after"), 0u);
  // Two on the part upload, two on any route and one on the manifest. clear() removes the pending
  // faults but keeps the count of firings.
  EXPECT_EQ(srv->faults().fired(fault::kStatus), 5);
}

TEST_F(DevbridgeTest, FaultDropCutsTheAnswer) {
  ASSERT_TRUE(srv->putFile(kDemo, Box::out, "big.bin", std::string(100000, 'd')));
  srv->faults().dropAfter(Route::Download, 10);
  // The answer breaks off after 10 of 100000 bytes. The helper reports a failed transfer as status
  // 0, even though a status line may have arrived.
  auto r = get("/api/download?box=out&path=big.bin", kDemo, {"Range: bytes=0-99999"});
  EXPECT_EQ(r.status, 0) << "a cut body is a transport failure";
  EXPECT_EQ(srv->faults().fired(fault::kDrop, Route::Download), 1);
  // No count was given, so the fault fires once and the same request now gets its full body.
  auto again = get("/api/download?box=out&path=big.bin", kDemo, {"Range: bytes=0-99999"});
  EXPECT_EQ(again.status, 206);
  EXPECT_EQ(again.body.size(), 100000u);

  // A streamed batch is cut as well.
  srv->faults().dropAfter(Route::DownloadBatch, 50);
  json req = {{"paths", {"big.bin"}}, {"zstd", true}};
  EXPECT_EQ(post("/api/download/batch?box=out", req.dump()).status, 0);
  EXPECT_EQ(srv->faults().fired(fault::kDrop, Route::DownloadBatch), 1);
  auto entries = srv->log().entries();
  // The last entry is the batch that was just cut. Another request in between would put its own
  // entry at the end.
  EXPECT_FALSE(entries.back().completed);
}

TEST_F(DevbridgeTest, FaultSlowFirstByte) {
  srv->faults().slowFirstByte(Route::Share, std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/api/share").status, 200);
  // Only a lower bound is checked, so a slow machine cannot make the test fail.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_EQ(srv->faults().fired(fault::kSlow, Route::Share), 1);
}

// Each fault is set right before one request and used up by it, so the four uploads of the same
// batch do not affect one another. Sending it again simply replaces the files.
TEST_F(DevbridgeTest, FaultsOnTheBatchUploadAnswer) {
  std::vector<TarFile> files = {{"u/a", "aaa"}, {"u/b", "bbb"}, {"u/c", "ccc"}};
  std::string body = zstdTarOf(files);

  srv->faults().omitFile(Route::UploadBatch);
  auto r = parse(uploadBatch(body).body);
  // The last of the three files is the one left out of the answer.
  ASSERT_EQ(r["files"].size(), 2u);
  EXPECT_EQ(r["files"][1]["path"], "u/b");
  EXPECT_TRUE(fs::exists(srv->filePath(kDemo, Box::in, "u/c")));  // stored, only not answered

  // The first digest in the answer is falsified and the second is right, so a client has to
  // compare file by file to notice.
  srv->faults().wrongDigest(Route::UploadBatch);
  r = parse(uploadBatch(body).body);
  EXPECT_NE(r["files"][0]["sha256"], sha256Hex("aaa"));
  EXPECT_EQ(r["files"][1]["sha256"], sha256Hex("bbb"));

  // This fault takes no route; the count below is kept under the batch upload. The digest is the
  // right one in other letters, so a client that compares case by case would wrongly see a
  // mismatch.
  srv->faults().upperDigest();
  r = parse(uploadBatch(body).body);
  std::string up = sha256Hex("ccc");
  std::transform(up.begin(), up.end(), up.begin(), ::toupper);
  EXPECT_EQ(r["files"][2]["sha256"], up);

  r = parse(uploadBatch(body).body);  // used up: a clean answer
  EXPECT_EQ(r["files"][0]["sha256"], sha256Hex("aaa"));
  EXPECT_EQ(srv->faults().fired(fault::kOmitFile, Route::UploadBatch), 1);
  EXPECT_EQ(srv->faults().fired(fault::kWrongDigest, Route::UploadBatch), 1);
  EXPECT_EQ(srv->faults().fired(fault::kUpperDigest, Route::UploadBatch), 1);
}

TEST_F(DevbridgeTest, FaultsOnTheBatchDownloadStream) {
  ASSERT_TRUE(srv->putFile(kDemo, Box::out, "x/1", "first"));
  ASSERT_TRUE(srv->putFile(kDemo, Box::out, "x/2", "second"));
  json req = {{"paths", {"x/1", "x/2"}}, {"zstd", true}};

  // The last file is missing from the archive, which still unpacks without an error. The client
  // can notice the gap only by comparing the names with those it asked for.
  srv->faults().omitFile(Route::DownloadBatch);
  auto files = unZstdTar(post("/api/download/batch?box=out", req.dump()).body);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].name, "x/1");

  // On a download the fault changes the contents and not a digest in an answer: the first file
  // keeps its 5 bytes in length but not in value, and the second is untouched.
  srv->faults().wrongDigest(Route::DownloadBatch);
  files = unZstdTar(post("/api/download/batch?box=out", req.dump()).body);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].data.size(), 5u);
  EXPECT_NE((*files)[0].data, "first");
  EXPECT_EQ((*files)[1].data, "second");
  EXPECT_EQ(srv->faults().fired(fault::kOmitFile, Route::DownloadBatch), 1);
  EXPECT_EQ(srv->faults().fired(fault::kWrongDigest, Route::DownloadBatch), 1);
}

TEST_F(DevbridgeTest, FaultRangeIgnoredAndHostileManifest) {
  ASSERT_TRUE(srv->putFile(kDemo, Box::out, "t.bin", "0123456789"));
  // The bridge answers as if no Range header had been sent: status 200 and the whole file. A
  // client that writes this body at offset 2 would damage its copy.
  srv->faults().ignoreRange();
  auto r = get("/api/download?box=out&path=t.bin", kDemo, {"Range: bytes=2-3"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(get("/api/download?box=out&path=t.bin", kDemo, {"Range: bytes=2-3"}).status, 206);
  EXPECT_EQ(srv->faults().fired(fault::kNoRange), 1);

  // The hostile names are added to the real listing, so "t.bin" must still be found among them.
  // The next manifest is back to that single file.
  srv->faults().hostileManifest();
  auto files = parse(get("/api/manifest?box=out&path=").body)["files"];
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f["path"]);
  for (const auto& h : devbridge::hostileNames()) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), h), paths.end()) << h;
  }
  EXPECT_NE(std::find(paths.begin(), paths.end(), "t.bin"), paths.end());
  EXPECT_EQ(parse(get("/api/manifest?box=out&path=").body)["files"].size(), 1u);
  EXPECT_EQ(srv->faults().fired(fault::kHostileManifest, Route::Manifest), 1);
}

TEST_F(DevbridgeTest, FaultCutBreaksTheConnectionMidRequest) {
  // A batch of 200 kB that does not compress, sent chunked in pieces of
  // 7000 bytes: the cut comes while the client is still sending.
  std::string noise(200000, '\0');
  // A fixed seed gives the same bytes on each run. The unsigned product wraps by definition, and
  // the top byte is taken because the low bits of such a generator repeat after a short period.
  uint32_t x = 1;
  for (auto& ch : noise) {
    x = x * 1664525u + 1013904223u;
    ch = static_cast<char>(x >> 24);
  }
  const std::string body = zstdTarOf({{"cut/a.bin", noise}});
  // The connection is cut once 20000 bytes of the request have come in, well before the end of a
  // body of about 200 kB.
  srv->faults().cutRequest(Route::UploadBatch, 20000);
  auto r = uploadBatch(body);
  EXPECT_EQ(r.status, 0) << "a broken connection is a transport failure: " << r.body;
  EXPECT_EQ(srv->faults().fired(fault::kCut, Route::UploadBatch), 1);
  EXPECT_FALSE(fs::exists(srv->filePath(kDemo, Box::in, "cut/a.bin")));
  // The bridge logs the request once its own side of it has ended.
  for (int i = 0; i < 200 && srv->log().count(Route::UploadBatch) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto entries = srv->log().entries();
  // The wait above gives up after 200 rounds of 10 ms, about two seconds, so the log may still be
  // empty, and back() must not be called on an empty list.
  ASSERT_FALSE(entries.empty());
  EXPECT_FALSE(entries.back().completed);
  EXPECT_GE(entries.back().bytesIn, 20000);
  // Together with the line above, this places the cut inside the body: at least 20000 bytes were
  // read, but not the whole.
  EXPECT_LT(entries.back().bytesIn, static_cast<int64_t>(body.size()));

  // Used up: the same batch goes through.
  EXPECT_EQ(uploadBatch(body).status, 200);
  EXPECT_EQ(qvtest::readFile(srv->filePath(kDemo, Box::in, "cut/a.bin")), noise);

  // A request without a streamed body loses its connection before any answer.
  srv->faults().cutRequest(Route::Share, 0);
  EXPECT_EQ(get("/api/share").status, 0);
  // This counts the cuts on both routes, one on the batch upload and one on the share.
  EXPECT_EQ(srv->faults().fired(fault::kCut), 2);
}

TEST_F(DevbridgeTest, FaultStallHandlesTheRequestAndHoldsTheAnswer) {
  json init = {{"path", "s.bin"}, {"sha256", sha256Hex(std::string(1500, 's'))}, {"size", 1500}};
  // Unlike a status fault, this one lets the request take effect and delays only the answer, which
  // is the case of a client that gives up waiting although the bridge has done the work.
  srv->faults().stallAnswer(Route::UploadInit, std::chrono::milliseconds(400));
  auto t0 = std::chrono::steady_clock::now();
  auto r = post("/api/upload/init", init.dump());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  ASSERT_EQ(r.status, 200);
  // The upload was opened before the answer was held: a second init finds it.
  EXPECT_EQ(parse(post("/api/upload/init", init.dump()).body)["upload_id"],
            parse(r.body)["upload_id"]);
  EXPECT_EQ(srv->faults().fired(fault::kStall, Route::UploadInit), 1);
}

TEST_F(DevbridgeTest, FaultsThatDamageDownloadedBytes) {
  std::string data(5000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 13);
  ASSERT_TRUE(srv->putFile(kDemo, Box::out, "d/1.bin", data));
  ASSERT_TRUE(srv->putFile(kDemo, Box::out, "d/2.bin", data.substr(0, 3000)));
  json req = {{"paths", {"d/1.bin", "d/2.bin"}}, {"zstd", true}};

  // One byte of the compressed stream flipped, at the offset asked for.
  const std::string clean = post("/api/download/batch?box=out", req.dump()).body;
  srv->faults().corruptStream(Route::DownloadBatch, 100);
  const std::string damaged = post("/api/download/batch?box=out", req.dump()).body;
  // The loop below indexes both streams with one counter, so a difference in length has to stop
  // the test first.
  ASSERT_EQ(damaged.size(), clean.size());
  std::vector<size_t> differ;
  for (size_t i = 0; i < clean.size(); ++i)
    if (clean[i] != damaged[i]) differ.push_back(i);
  EXPECT_EQ(differ, (std::vector<size_t>{100}));
  EXPECT_EQ(srv->faults().fired(fault::kCorrupt, Route::DownloadBatch), 1);
  // An offset beyond the stream leaves it whole and does not count.
  srv->faults().corruptStream(Route::DownloadBatch, 1 << 30);
  // 1 << 30 lies far past the end of this short stream, so no byte is changed and the total stays
  // at the one firing from before.
  EXPECT_EQ(post("/api/download/batch?box=out", req.dump()).body, clean);
  EXPECT_EQ(srv->faults().fired(fault::kCorrupt), 1);

  // A range with one byte changed: same status, length and place.
  srv->faults().wrongDigest(Route::Download);
  auto r = get("/api/download?box=out&path=d%2F1.bin", kDemo, {"Range: bytes=1000-2999"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.headers["content-range"], "bytes 1000-2999/5000");
  ASSERT_EQ(r.body.size(), 2000u);
  EXPECT_NE(r.body, data.substr(1000, 2000));
  size_t same = 0;
  for (size_t i = 0; i < r.body.size(); ++i) same += r.body[i] == data[1000 + i] ? 1 : 0;
  // One byte of the 2000 differs. Status, length and Content-Range are all correct, so nothing but
  // the content gives the damage away.
  EXPECT_EQ(same, 1999u);
  EXPECT_EQ(get("/api/download?box=out&path=d%2F1.bin", kDemo, {"Range: bytes=1000-2999"}).body,
            data.substr(1000, 2000));
  EXPECT_EQ(srv->faults().fired(fault::kWrongDigest, Route::Download), 1);
}

// A word is the kind of fault, then mostly a route and its values, joined by colons. For "status"
// the count comes before the status code, with the retry delay last; for the others an optional
// count stands at the end. "*" as a count means no limit. Refused are missing values, negative
// numbers, a status of 99 and routes that the kind does not apply to.
TEST(DevbridgeFaultSpec, CommandLineWords) {
  struct Case {
    const char* spec;
    bool ok;
  } cases[] = {
      {"status:upload/part:2:503:1", true},
      {"status:*:*:503", true},
      {"status:share:1:500", true},
      {"drop:download:1000", true},
      {"drop:download:0:3", true},
      {"slow:manifest:250", true},
      {"omit-file:upload/batch", true},
      {"wrong-digest:download/batch:2", true},
      {"upper-digest", true},
      {"no-range:4", true},
      {"hostile-manifest", true},
      {"cut:upload/part:100", true},
      {"cut:*:0:*", true},
      {"stall:download:1500:2", true},
      {"corrupt:download/batch:64", true},
      {"corrupt:download/batch:0:3", true},
      {"corrupt:upload/batch:4000", true},
      {"wrong-digest:download", true},
      {"wrong-digest:upload/part:2", true},
      {"status:share", false},
      {"status:share:1:99", false},
      {"drop:download", false},
      {"omit-file:share", false},
      {"frobnicate", false},
      {"no-range:x", false},
      {"drop:download:-5", false},
      {"cut:upload/part", false},
      {"stall:share:-1", false},
      {"corrupt:download:5", false},
      {"corrupt:download/batch", false},
      {"wrong-digest:share", false},
      // Route words are the API's short names: anything else names no route.
      {"status:upload/parts:1:503", false},
      {"slow:Share:5", false},
      {"cut:/api/share:0", false},
      {"omit-file:*", false},
  };
  for (const auto& c : cases) {
    // A new object for each word, so that no fault left from one case can influence the next.
    devbridge::Faults f;
    EXPECT_EQ(f.addSpec(c.spec).has_value(), c.ok) << c.spec;
  }
  devbridge::Faults f;
  ASSERT_TRUE(f.addSpec("status:upload/part:2:503:1"));
  // Asking for another route finds nothing and takes nothing from the count of 2. The two calls
  // for the part upload use it up, and the third comes back empty.
  EXPECT_FALSE(f.takeStatus(Route::Share));
  auto s = f.takeStatus(Route::UploadPart);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 503);
  EXPECT_EQ(s->retryAfter, 1);
  EXPECT_TRUE(f.takeStatus(Route::UploadPart));
  EXPECT_FALSE(f.takeStatus(Route::UploadPart));
  EXPECT_EQ(f.fired(fault::kStatus), 2);
  EXPECT_EQ(f.fired(fault::kStatus, Route::UploadPart), 2);
  EXPECT_EQ(f.fired(fault::kStatus, Route::Share), 0);

  // "*": every route, counted under the route it hit.
  ASSERT_TRUE(f.addSpec("status:*:2:500"));
  // The count of 2 is shared between the routes and not given to each: one firing goes to Cli, one
  // to Builds, and the second call for Cli finds none left.
  EXPECT_TRUE(f.takeStatus(Route::Cli));
  EXPECT_TRUE(f.takeStatus(Route::Builds));
  EXPECT_FALSE(f.takeStatus(Route::Cli));
  EXPECT_EQ(f.fired(fault::kStatus, Route::Cli), 1);
  EXPECT_EQ(f.fired(fault::kStatus, Route::Builds), 1);
}

}  // namespace
}  // namespace dbtest
