// The local bridge driven over HTTP by libcurl, request by request.
#include <algorithm>
#include <fstream>
#include <thread>

#include "hash/sha256.h"
#include "local_bridge/fixture.h"

using qv::api::Route;

namespace dbtest {
namespace {

using qv::sha256Hex;

// With no token argument the helper's request reaches the share "demo", which the other tests here
// also use. Its small limits matter to them: with a part size of 1000, a few kilobytes are enough
// to need several parts.
TEST_F(DevbridgeTest, ShareRecordAndCredential) {
  auto r = get("/api/share");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = parse(r.body);
  const auto& s = j["share"];
  EXPECT_EQ(s["id"], "demo");
  EXPECT_EQ(s["direction"], "both");
  EXPECT_EQ(s["status"], "open");
  EXPECT_TRUE(s["expires_at"].is_null());
  EXPECT_EQ(s["can_upload"], true);
  EXPECT_EQ(s["can_download"], true);
  EXPECT_EQ(s["limits"]["part_size"], 1000);
  EXPECT_EQ(s["limits"]["streams"], 6);
  EXPECT_EQ(j["credential"]["label"], "demo workstation");
  // Record field order as the client's records have it.
  EXPECT_LT(r.body.find("\"id\""), r.body.find("\"limits\""));

  // The same route under two other tokens. The direction of the share decides the two flags, and
  // each token has one of them off, so a bridge that always answered true would fail here.
  auto in = parse(get("/api/share", kInOnly).body)["share"];
  EXPECT_EQ(in["can_upload"], true);
  EXPECT_EQ(in["can_download"], false);
  auto out = parse(get("/api/share", kOutOnly).body)["share"];
  EXPECT_EQ(out["can_upload"], false);
  EXPECT_EQ(out["can_download"], true);
}

// The refusals in the table share status 401, so the client needs the "passcode" flag to tell them
// apart: true means that the token is known and a passcode is missing or wrong, false that a
// passcode would not help.
TEST_F(DevbridgeTest, TokensPasscodesAndClosedBridges) {
  struct Case {
    const char* name;
    std::string token;
    std::vector<std::string> headers;
    long status;
    bool passcode;
  } cases[] = {
      {"no token", "", {}, 401, false},
      {"unknown token", "qvb_nobody_000000", {}, 401, false},
      {"passcode missing", kLocked, {}, 401, true},
      {"passcode wrong", kLocked, {"X-Quorvel-Passcode: nope"}, 401, true},
      {"passcode right", kLocked, {std::string("X-Quorvel-Passcode: ") + kPasscode}, 200, false},
  };
  for (const auto& c : cases) {
    auto r = get("/api/share", c.token, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status >= 400) {
      auto j = parse(r.body);
      EXPECT_TRUE(j["error"].is_string() && !j["error"].get<std::string>().empty())
          << c.name << r.body;
      // value() falls back to false, so an answer that leaves the flag out counts the same as one
      // that says false.
      EXPECT_EQ(j.value("passcode", false), c.passcode) << c.name;
    }
  }
  // A closed bridge still describes itself but takes no transfer.
  EXPECT_EQ(get("/api/share", kClosed).status, 200);
  // The file list is empty, so no path or size in it can cause the refusal. The 403 has to come
  // from the state of the share, and two lines on from its direction.
  EXPECT_EQ(post("/api/plan", R"({"files":[]})", kClosed).status, 403);
  // Directions.
  EXPECT_EQ(post("/api/plan", R"({"files":[]})", kOutOnly).status, 403);
  // No file "x" was stored, yet 403 is expected and not 404: the direction is checked before the
  // path is looked up.
  EXPECT_EQ(get("/api/download?box=out&path=x", kInOnly).status, 403);
  // No log line carries a token or a passcode.
  std::lock_guard lock(logMu);
  // An empty log would let the loop below pass without checking a line, so the test stops here in
  // that case.
  ASSERT_FALSE(logLines.empty());
  for (const auto& l : logLines) {
    // The unknown token in the table starts with this prefix too, so a refused token must stay out
    // of the log just like an accepted one.
    EXPECT_EQ(l.find("qvb_"), std::string::npos) << l;
    EXPECT_EQ(l.find(kPasscode), std::string::npos) << l;
  }
}

// Five entries name three paths. "same.txt" matches by size and again by digest; "other.txt" holds
// 3 bytes, so it fails first on size 4 and then, at the right size, on its digest; "new.txt" is
// not stored. The plan has to fold this into one path to have and two that are missing.
TEST_F(DevbridgeTest, PlanNamesHaveAndMissing) {
  ASSERT_TRUE(srv->putFile(kDemo, Box::in, "p/same.txt", "12345"));
  ASSERT_TRUE(srv->putFile(kDemo, Box::in, "p/other.txt", "abc"));
  json req = {
      {"files",
       {{{"path", "p/same.txt"}, {"size", 5}},
        {{"path", "p/other.txt"}, {"size", 4}},  // size differs
        {{"path", "p/new.txt"}, {"size", 1}},
        {{"path", "p/same.txt"}, {"sha256", sha256Hex("12345")}, {"size", 5}},  // twice: once
        {{"path", "p/other.txt"}, {"sha256", sha256Hex("xyz")}, {"size", 3}}}}};
  auto r = post("/api/plan", req.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = parse(r.body);
  EXPECT_EQ(j["have"], json({"p/same.txt"}));
  std::vector<std::string> missing;
  for (const auto& m : j["missing"]) missing.push_back(m["path"]);
  // Each path is listed once, in the order in which the request first names it, although
  // "other.txt" is missing on two counts.
  EXPECT_EQ(missing, (std::vector<std::string>{"p/other.txt", "p/new.txt"}));
  EXPECT_EQ(j["limits"]["large_file"], 2000);

  // A digest that differs makes a file of the right size missing.
  json byDigest = {
      {"files", {{{"path", "p/other.txt"}, {"sha256", sha256Hex("xyz")}, {"size", 3}}}}};
  // Size 3 is right, so the digest alone decides. The next request differs from this one in
  // nothing but the digest and moves the file over to "have".
  EXPECT_EQ(parse(post("/api/plan", byDigest.dump()).body)["missing"].size(), 1u);
  json sameDigest = {
      {"files", {{{"path", "p/other.txt"}, {"sha256", sha256Hex("abc")}, {"size", 3}}}}};
  EXPECT_EQ(parse(post("/api/plan", sameDigest.dump()).body)["have"], json({"p/other.txt"}));
}

// Each name goes through four entrances: the plan, the start of a large upload, the batch download
// and the names inside an uploaded archive. A route that skips the path check shows up as a status
// other than 400, with the name in the message.
TEST_F(DevbridgeTest, HostileNamesAreRefusedEverywhere) {
  const char* names[] = {"../evil", "a/../../evil", "/abs", "C:/evil", "c:evil",
                         "a\\b",    "a//b",         "./a",  "a/",      ""};
  for (const char* n : names) {
    json plan = {{"files", {{{"path", n}, {"size", 1}}}}};
    EXPECT_EQ(post("/api/plan", plan.dump()).status, 400) << n;
    json init = {{"path", n}, {"sha256", sha256Hex("x")}, {"size", 1}};
    EXPECT_EQ(post("/api/upload/init", init.dump()).status, 400) << n;
    json dl = {{"paths", {n}}, {"zstd", true}};
    EXPECT_EQ(post("/api/download/batch?box=out", dl.dump()).status, 400) << n;
    // (A tar name ending in "/" reads back as a folder entry, which is not stored.)
    if (*n != '\0' && std::string_view(n).back() != '/') {
      // The condition tests for the empty name first, because back() on an empty string_view is
      // undefined. So "a/" and "" are tried on the JSON routes and not as archive entries.
      EXPECT_EQ(uploadBatch(zstdTarOf({{n, "evil"}})).status, 400) << n;
    }
  }
  // A zero byte would end a C string, so this name cannot stand in the table and is sent
  // percent-encoded. In the next two requests %2F becomes a slash, which means the check has to
  // look at the decoded path, "../evil" and not "..%2Fevil".
  EXPECT_EQ(get("/api/download?box=out&path=a%00b").status, 400);
  EXPECT_EQ(get("/api/download?box=out&path=..%2Fevil").status, 400);
  EXPECT_EQ(get("/api/manifest?box=out&path=..%2F..").status, 400);
  // Nothing landed outside the data folder, and nothing named evil inside it.
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find("evil"), std::string::npos) << e.path();
  }
}

// The entries cover a short file, one of 300000 bytes, an empty one, a name outside ASCII and a
// path of 120 + 1 + 150 = 271 characters. The last segment of that path is longer than the
// 100-byte name field of a tar header, so its name needs one of tar's long-name extensions.
TEST_F(DevbridgeTest, BatchUploadStoresEveryEntryAndAnswersDigests) {
  std::vector<TarFile> files = {
      {"batch/a.txt", "alpha", 1700000000},
      {"batch/deep/b.bin", std::string(300000, '\x07'), 1600000000},
      {"batch/empty", "", 1700000001},
      {"batch/données.csv", "1,2\n", 1700000002},
      {std::string(120, 'x') + "/" + std::string(150, 'y'), "long", 1700000003},
  };
  auto r = uploadBatch(zstdTarOf(files));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = parse(r.body);
  // The answers are compared by index, so they have to come in archive order, and a different
  // count must stop the test before the loop reads past the end.
  ASSERT_EQ(j["files"].size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = j["files"][i];
    EXPECT_EQ(f["path"], files[i].name);
    EXPECT_EQ(f["size"], files[i].data.size());
    EXPECT_EQ(f["sha256"], sha256Hex(files[i].data)) << files[i].name;
    // The answer could be right while the disk is not, so the stored bytes are read back as well,
    // in binary mode so that no line ending is translated.
    fs::path p = srv->filePath(kDemo, Box::in, files[i].name);
    std::ifstream in(p, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, files[i].data) << files[i].name;
    // The epoch of file_clock is up to the implementation. to_sys moves the time to the Unix
    // epoch, which is what the archive's mtime counts from.
    auto mt = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(fs::last_write_time(p)).time_since_epoch())
                  .count();
    EXPECT_EQ(mt, files[i].mtime) << files[i].name;
  }
  auto s = parse(get("/api/share").body)["share"];
  EXPECT_EQ(s["files"], files.size());
  // The sizes of the five files in order, 300013 bytes together. The empty file adds nothing here
  // but still counts in "files".
  EXPECT_EQ(s["used_bytes"], 5 + 300000 + 0 + 4 + 4);
  EXPECT_EQ(srv->log().count(Route::UploadBatch, 200), 1);
}

// These steps build on each other, so their order matters. "a" takes 600 bytes, and a second 600
// would make 1200, which is over the quota. "c" and "d" then bring the share to three files and
// 602 bytes, and "e" is one file too many.
TEST_F(DevbridgeTest, BatchUploadQuotaAndFileCap) {
  EXPECT_EQ(
      uploadBatch(zstdTarOf({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}}), kInOnly)
          .status,
      507);
  // The first file fitted and stays; the second did not.
  EXPECT_TRUE(fs::exists(srv->filePath(kInOnly, Box::in, "a")));
  EXPECT_FALSE(fs::exists(srv->filePath(kInOnly, Box::in, "b")));
  EXPECT_EQ(uploadBatch(zstdTarOf({{"c", "c"}, {"d", "d"}, {"e", "e"}}), kInOnly).status,
            507);  // 4th file
  // The upload is refused on the size and path it declares, before a single part has been sent.
  json init = {{"path", "big"}, {"sha256", sha256Hex("x")}, {"size", 5000}};
  EXPECT_EQ(post("/api/upload/init", init.dump(), kInOnly).status, 507);
  // Replacing a file counts only the difference.
  auto r = uploadBatch(zstdTarOf({{"a", std::string(700, 'A')}}), kInOnly);
  // "a" grows from 600 to 700 bytes, so the share goes from 602 to 702. Counting the new file in
  // full would give 1302, more than the 1200 refused above. The number of files stays at three, so
  // the file cap does not object either.
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(DevbridgeTest, DamagedBatchesAreRefusedAndTheConnectionRecovers) {
  std::string good = zstdTarOf({{"ok/a", std::string(5000, 'q')}});
  // Nine bytes are cut off the end, so the zstd frame never finishes, even though the start of it
  // still decompresses.
  std::string truncated = good.substr(0, good.size() - 9);
  std::string badSum = good;
  // A zstd frame that carries a content checksum has it in its last bytes. Flipping one bit there
  // leaves the compressed data whole, and the damage shows when the end is reached.
  badSum.back() = static_cast<char>(badSum.back() ^ 1);
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"truncated", truncated}, {"bad checksum", badSum}, {"not zstd", "plain text, not a frame"}};
  for (const auto& c : cases) {
    auto r = uploadBatch(c.body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_TRUE(parse(r.body)["error"].is_string()) << c.name;
    // Its whole file arrived before the damage showed; a refused batch
    // stores nothing all the same.
    EXPECT_FALSE(fs::exists(srv->filePath(kDemo, Box::in, "ok/a"))) << c.name;
  }
  // The intact batch has to come after the loop: it creates "ok/a", whose absence each damaged
  // case checks. Its success also shows that the refusals left nothing behind that blocks the next
  // upload.
  EXPECT_EQ(uploadBatch(good).status, 200);
  EXPECT_TRUE(fs::exists(srv->filePath(kDemo, Box::in, "ok/a")));
  EXPECT_EQ(get("/api/share").status, 200);
}

TEST_F(DevbridgeTest, LargeUploadInPartsWithDigestsAndAlready) {
  std::string data;
  // The bytes repeat every 256 positions and a part is 1000 long, so the three parts begin at
  // different points of the pattern and differ. Parts joined in the wrong order would not give the
  // same file.
  for (int i = 0; i < 2500; ++i) data.push_back(static_cast<char>(i * 7));
  std::string sha = sha256Hex(data);
  json init = {{"path", "big/file.bin"}, {"sha256", sha}, {"size", data.size()}};
  auto r = post("/api/upload/init", init.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = parse(r.body);
  EXPECT_EQ(j["already"], false);
  EXPECT_EQ(j["part_size"], 1000);
  // 2500 bytes at 1000 a part make two full parts and one of 500.
  EXPECT_EQ(j["parts_total"], 3);
  EXPECT_EQ(j["parts_done"], json::array());
  std::string id = j["upload_id"];
  // substr stops at the end of the data, so part(2) is the 500 bytes left over and needs no
  // special case.
  auto part = [&](int n) { return data.substr(n * 1000, 1000); };

  EXPECT_EQ(putPart(id, 0, part(0), sha256Hex("wrong")).status, 400);  // digest mismatch: not kept
  // The digest belongs to the 999 bytes sent, so the length is the one thing wrong with this part.
  EXPECT_EQ(putPart(id, 0, part(0).substr(1), sha256Hex(part(0).substr(1))).status,
            400);                                              // wrong length
  EXPECT_EQ(putPart(id, 3, "x", sha256Hex("x")).status, 400);  // no such part
  EXPECT_EQ(putPart("up_nosuch", 0, part(0), sha256Hex(part(0))).status, 404);
  // A second init with the same path, digest and size reports on the upload already open. The
  // empty list shows that none of the refused parts was kept.
  auto again = parse(post("/api/upload/init", init.dump()).body);
  EXPECT_EQ(again["parts_done"], json::array());

  ASSERT_EQ(putPart(id, 2, part(2), sha256Hex(part(2))).status,
            200);  // upper-case header accepted too
  std::string up = sha256Hex(part(0));
  std::transform(up.begin(), up.end(), up.begin(), ::toupper);
  ASSERT_EQ(putPart(id, 0, part(0), up).status, 200);
  again = parse(post("/api/upload/init", init.dump()).body);
  EXPECT_EQ(again["upload_id"], id);
  // The parts arrived as 2 and then 0, but the list comes back in ascending order.
  EXPECT_EQ(again["parts_done"], json({0, 2}));

  // Part 1 is still missing. The early complete must fail without closing the upload, because the
  // same id takes that part next.
  auto early = post("/api/upload/" + id + "/complete", "{}");
  EXPECT_EQ(early.status, 400) << early.body;
  EXPECT_FALSE(fs::exists(srv->filePath(kDemo, Box::in, "big/file.bin")));

  ASSERT_EQ(putPart(id, 1, part(1), sha256Hex(part(1))).status, 200);
  auto done = post("/api/upload/" + id + "/complete", "{}");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(parse(done.body)["sha256"], sha);
  std::ifstream in(srv->filePath(kDemo, Box::in, "big/file.bin"), std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, data);
  // A repeated complete (an answer lost on the way) answers the file again.
  EXPECT_EQ(post("/api/upload/" + id + "/complete", "{}").status, 200);
  EXPECT_EQ(parse(post("/api/upload/init", init.dump()).body)["already"], true);
  // The log has the parts in order of arrival and leaves out the refused attempts at part 0 and
  // part 3.
  EXPECT_EQ(srv->log().partsUploaded(id), (std::vector<int64_t>{2, 0, 1}));
}

// Each part carries its own true digest, so both are accepted. The lie is in the digest given at
// init, and it can be found only by hashing the joined file on complete.
TEST_F(DevbridgeTest, CompleteChecksTheWholeDigest) {
  std::string data(1500, 'z');
  json init = {
      {"path", "liar.bin"}, {"sha256", sha256Hex("something else")}, {"size", data.size()}};
  std::string id = parse(post("/api/upload/init", init.dump()).body)["upload_id"];
  ASSERT_EQ(putPart(id, 0, data.substr(0, 1000), sha256Hex(data.substr(0, 1000))).status, 200);
  ASSERT_EQ(putPart(id, 1, data.substr(1000), sha256Hex(data.substr(1000))).status, 200);
  EXPECT_EQ(post("/api/upload/" + id + "/complete", "{}").status, 400);
  EXPECT_FALSE(fs::exists(srv->filePath(kDemo, Box::in, "liar.bin")));
}

TEST_F(DevbridgeTest, UploadResumesAfterARestart) {
  std::string data(3500, 'r');
  // One odd byte in part 1 makes it differ from the parts of plain 'r', so mixing it up with
  // another would change the digest of the whole.
  data[1234] = 'X';
  std::string sha = sha256Hex(data);
  json init = {{"path", "resume/me.bin"}, {"sha256", sha}, {"size", data.size()}};
  std::string id = parse(post("/api/upload/init", init.dump()).body)["upload_id"];
  ASSERT_EQ(putPart(id, 0, data.substr(0, 1000), sha256Hex(data.substr(0, 1000))).status, 200);
  ASSERT_EQ(putPart(id, 1, data.substr(1000, 1000), sha256Hex(data.substr(1000, 1000))).status,
            200);

  restartServer();

  // The client sends the same init as before and gets the old id back with parts 0 and 1, so both
  // must have outlived the restart.
  auto j = parse(post("/api/upload/init", init.dump()).body);
  EXPECT_EQ(j["upload_id"], id);
  EXPECT_EQ(j["parts_done"], json({0, 1}));
  // The plan names it as resumable too.
  json plan = {{"files", {{{"path", "resume/me.bin"}, {"size", data.size()}}}}};
  auto p = parse(post("/api/plan", plan.dump()).body);
  ASSERT_EQ(p["resumable"].size(), 1u);
  EXPECT_EQ(p["resumable"][0]["upload_id"], id);
  // 3500 bytes make four parts, of which the last is the 500 bytes from 3000 on.
  for (int n : {2, 3}) {
    std::string part = data.substr(n * 1000, 1000);
    ASSERT_EQ(putPart(id, n, part, sha256Hex(part)).status, 200);
  }
  ASSERT_EQ(post("/api/upload/" + id + "/complete", "{}").status, 200);
  // Called without an id. Parts 0 and 1 went to the server before the restart and do not appear,
  // so this log begins with the restart and proves that nothing was sent twice.
  EXPECT_EQ(srv->log().partsUploaded(), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(fs::file_size(srv->filePath(kDemo, Box::in, "resume/me.bin")), data.size());
}

// "database/x" is there because its name begins with "data": a plain prefix comparison would
// wrongly list it under that folder. The file in the other box must not show up in listings of
// "out".
TEST_F(DevbridgeTest, ManifestListingsAndSent) {
  ASSERT_TRUE(srv->putFile(kDemo, Box::out, "data/a.csv", std::string(1500, 'a'), 1700000000));
  ASSERT_TRUE(srv->putFile(kDemo, Box::out, "data/raw/b.bin", "bb", 1700000001));
  ASSERT_TRUE(srv->putFile(kDemo, Box::out, "top.txt", "top", 1700000002));
  ASSERT_TRUE(srv->putFile(kDemo, Box::out, "database/x", "x", 1700000003));
  ASSERT_TRUE(srv->putFile(kDemo, Box::in, "sent/one", "1"));
  // A file dropped in by hand, without a digest record.
  {
    std::ofstream f(srv->filePath(kDemo, Box::out, "data/hand.txt"), std::ios::binary);
    f << "by hand";
  }

  auto all = parse(get("/api/manifest?box=out&path=").body)["files"];
  // An empty path lists the whole box: four files from putFile and the one written by hand.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0]["path"], "data/a.csv");
  EXPECT_EQ(all[0]["name"], "a.csv");
  EXPECT_EQ(all[0]["dir"], false);
  EXPECT_EQ(all[0]["size"], 1500);
  EXPECT_EQ(all[0]["mtime"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(all[0]["sha256"], sha256Hex(std::string(1500, 'a')));

  // The client passes --from unchanged: "/data/" and "data" are one folder,
  // and "data" does not take in "database".
  for (const char* q : {"%2Fdata%2F", "data"}) {
    auto sub = parse(get(std::string("/api/manifest?box=out&path=") + q).body)["files"];
    std::vector<std::string> paths;
    for (const auto& e : sub) paths.push_back(e["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"data/a.csv", "data/hand.txt", "data/raw/b.bin"}))
        << q;
    // Index 1 is "data/hand.txt". It has no recorded digest, so the bridge has to work one out
    // from the contents.
    EXPECT_EQ(sub[1]["sha256"], sha256Hex("by hand"));
  }
  EXPECT_EQ(get("/api/manifest?box=out&path=nowhere").status, 404);

  // Unlike the manifest, ls goes one level deep. The folder "data/raw" is an entry of its own,
  // with no digest, and comes before the files although its name sorts after theirs.
  auto ls = parse(get("/api/ls?box=out&path=data").body)["entries"];
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_EQ(ls[0]["path"], "data/raw");
  EXPECT_EQ(ls[0]["dir"], true);
  EXPECT_TRUE(ls[0]["sha256"].is_null());
  EXPECT_EQ(ls[1]["path"], "data/a.csv");
  auto top = parse(get("/api/ls?box=out&path=").body)["entries"];
  EXPECT_EQ(top.size(), 3u);  // data/, database/, top.txt
  EXPECT_EQ(get("/api/ls?box=out&path=nowhere").status, 404);

  // The listing of sent files reads the "in" box, and the entry keeps its full path instead of one
  // relative to the folder asked for.
  auto sent = parse(get("/api/sent?path=sent").body)["entries"];
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "sent/one");
  EXPECT_EQ(parse(get("/api/manifest?box=in&path=").body)["files"].size(), 1u);
}

TEST_F(DevbridgeTest, BatchDownloadStreamsTheRequestedFiles) {
  ASSERT_TRUE(srv->putFile(kDemo, Box::out, "d/a.txt", "alpha", 1700000000));
  ASSERT_TRUE(srv->putFile(kDemo, Box::out, "d/big.bin", std::string(700000, 'b'), 1700000001));
  ASSERT_TRUE(srv->putFile(kDemo, Box::out, "d/empty", "", 1700000002));
  json req = {{"paths", {"d/big.bin", "d/a.txt", "d/empty", "d/a.txt"}}, {"zstd", true}};
  auto r = post("/api/download/batch?box=out", req.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/zstd");
  // The zstd archive is itself the content. A Content-Encoding header would invite an HTTP client
  // to unpack it on the way, and unZstdTar would then be given a bare tar.
  EXPECT_EQ(r.headers.count("content-encoding"), 0u);
  auto files = unZstdTar(r.body);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 3u);  // each path once
  // The files come in the order of the request, not sorted; the second "d/a.txt" is dropped.
  EXPECT_EQ((*files)[0].name, "d/big.bin");
  EXPECT_EQ((*files)[0].data, std::string(700000, 'b'));
  EXPECT_EQ((*files)[1].name, "d/a.txt");
  EXPECT_EQ((*files)[1].data, "alpha");
  EXPECT_EQ((*files)[1].mtime, 1700000000);
  EXPECT_EQ((*files)[2].data, "");

  // One unknown path refuses the whole batch, and the error names it, so the client knows which
  // file to blame.
  json unknown = {{"paths", {"d/a.txt", "d/nope"}}, {"zstd", true}};
  auto nf = post("/api/download/batch?box=out", unknown.dump());
  EXPECT_EQ(nf.status, 404);
  EXPECT_NE(parse(nf.body)["error"].get<std::string>().find("d/nope"), std::string::npos);
  // 700000 + 5 + 0 bytes. The run of 'b' compresses to far less, so the counter goes by file sizes
  // and not by what crossed the wire.
  EXPECT_GE(parse(get("/api/share").body)["share"]["downloaded_bytes"].get<int64_t>(), 700005);
}

// Both ends of a range are inclusive. In a file of ten bytes, "8-20" is clipped to 8-9, "7-" runs
// to the end and "-2" means the last two bytes, while "10-12" starts after the last byte and gets
// 416. A null field is not compared, and an empty range sends no Range header.
TEST_F(DevbridgeTest, RangedDownload) {
  ASSERT_TRUE(srv->putFile(kDemo, Box::out, "r/ten.bin", "0123456789"));
  struct Case {
    const char* range;
    long status;
    const char* body;
    const char* contentRange;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},  {"bytes=4-7", 206, "4567", "bytes 4-7/10"},
      {"bytes=8-9", 206, "89", "bytes 8-9/10"},    {"bytes=8-20", 206, "89", "bytes 8-9/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},    {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=10-12", 416, nullptr, "bytes */10"}, {"", 200, "0123456789", nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> h;
    if (*c.range != '\0') h.push_back(std::string("Range: ") + c.range);
    auto r = get("/api/download?box=out&path=r%2Ften.bin", kDemo, h);
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
    if (c.contentRange != nullptr) {
      EXPECT_EQ(r.headers["content-range"], c.contentRange) << c.range;
    }
  }
  EXPECT_EQ(get("/api/download?box=out&path=r%2Fnope").status, 404);
}

TEST_F(DevbridgeTest, DoneReportsCliAndBuilds) {
  EXPECT_EQ(post("/api/upload/done", R"({"bytes":123,"files":4})").status, 200);
  EXPECT_EQ(post("/api/download/done", R"({"bytes":5,"files":1})").status, 200);
  auto reports = srv->doneReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].route, Route::UploadDone);
  EXPECT_EQ(reports[0].bytes, 123);
  EXPECT_EQ(reports[0].files, 4);
  EXPECT_EQ(reports[1].route, Route::DownloadDone);

  // The folder and its files are made while the server is running, so it has to look at them when
  // asked and not at the start.
  fs::create_directories(dir.path() / "builds");
  std::ofstream(dir.path() / "builds" / "version") << "2030.01.02-abcdef0\n";
  std::ofstream(dir.path() / "builds" / "quorvel-linux-amd64", std::ios::binary) << "new build";
  auto cli = get("/api/cli", "");  // no token needed
  ASSERT_EQ(cli.status, 200);
  auto j = parse(cli.body);
  // The version file ends in a newline, which the answer must not carry along.
  EXPECT_EQ(j["version"], "2030.01.02-abcdef0");
  EXPECT_EQ(j["base"], srv->url() + "/builds/");
  auto b = get("/builds/quorvel-linux-amd64", "");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "new build");
  EXPECT_EQ(get("/builds/quorvel-windows-amd64.exe", "").status, 404);
  EXPECT_EQ(get("/builds/..%2Fversion", "").status, 404);
}

TEST_F(DevbridgeTest, ParallelRangedRequestsReassembleTheFile) {
  std::string data(1 << 20, '\0');
  // The pattern repeats every 2048 bytes and 200000 is no multiple of that, so a range put in the
  // wrong place does not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31) >> 3);
  ASSERT_TRUE(srv->putFile(kDemo, Box::out, "par.bin", data));
  // The buffer has its full size before a thread starts and is not resized later. Each thread
  // writes its own stretch, so the copies need no lock.
  std::string got(data.size(), '\0');
  std::vector<std::thread> ts;
  const size_t part = 200000;
  std::atomic<int> bad{0};
  for (size_t off = 0; off < data.size(); off += part) {
    ts.emplace_back([&, off] {
      // The end of a range is inclusive, hence the - 1. The sixth range is the short one, from
      // 1000000 to 1048575.
      size_t last = std::min(data.size(), off + part) - 1;
      auto r = get("/api/download?box=out&path=par.bin", kDemo,
                   {"Range: bytes=" + std::to_string(off) + "-" + std::to_string(last)});
      // The length is checked before the copy, because a longer answer would run over into the
      // next thread's stretch or past the buffer.
      if (r.status != 206 || r.body.size() != last - off + 1) {
        ++bad;
      } else {
        std::memcpy(got.data() + off, r.body.data(), r.body.size());
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing a megabyte of bytes.
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace dbtest
