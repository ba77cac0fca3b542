// Kill campaign: the built binary pushes and pulls a mixed data set and is
// killed with SIGKILL at a random moment, cycle after cycle, with a few
// files changed between cycles so that every cycle has work. After each
// cycle nothing on the receiving side is half-written; after one clean run
// both sides match byte for byte (and by modification time on a pull), no
// side file is left, and the clean run moved only what was missing, as the
// bridge's request log shows.
//
// CI runs 20 cycles; tests/soak/run.sh turns the knobs up (QV_CAMPAIGN_*).
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "bridge/api/routes.h"
#include "campaign/campaign.h"
#include "devbridge/server.h"
#include "devbridge/store/uploads.h"
#include "local/part_file.h"
#include "support/client_bin.h"
#include "support/tempdir.h"
#include "support/test_bridge.h"
#include "transfer/pull.h"

using qv::api::Route;

namespace {

using namespace campaign;
using devbridge::Box;
using namespace std::chrono_literals;

constexpr const char* kToken = "qvb_campaign_kill_0001";
constexpr const char* kShare = "kill";
constexpr const char* kPrefix = "x";  // push --to

class KillCampaign : public ::testing::Test {
 protected:
  void SetUp() override {
    part = knob("PART", 64 * 1024);
    large = 4 * part;
    cycles = knob("CYCLES", 20);
    killMs = knob("KILL_MS", 250);
    huge = knob("HUGE", 0);
    small = static_cast<int>(knob("SMALL", 150));
    devbridge::Account a;
    a.token = kToken;
    a.label = "kill campaign";
    a.share.ID = kShare;
    a.share.Limits = {.PartSize = part,
                      .LargeFile = large,
                      .BatchBytes = 8 * part,
                      .BatchFiles = 24,
                      .Streams = 0};
    srv = qvtest::TestBridge(dir.path() / "bridge").accounts({a}).start();
    ASSERT_TRUE(srv);
    // A launcher (wine) takes a second or more to start the client: kills
    // are counted from when a bare `version` would have ended, or every
    // one of them lands before the client has begun.
    // The first start also starts the launcher's own server: the second
    // one is what each cycle pays.
    for (int i = 0; i < 2 && !qvtest::clientLauncher().empty(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      run({"version"}, std::nullopt);
      startMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - t0)
                    .count();
    }
  }

  std::map<std::string, std::string> env() const {
    return {{"QUORVEL_URL", srv->url()},
            {"QUORVEL_TOKEN", kToken},
            {"HOME", dir.str()},
            {"XDG_CONFIG_HOME", (dir.path() / "config").string()}};
  }

  // One run of the binary, killed after killAfterMs unless it ends first.
  ChildExit run(std::vector<std::string> args, std::optional<int64_t> killAfterMs) {
    const pid_t pid = spawn({qvtest::clientPath(), std::move(args), env(), dir.path() / "out.txt",
                             dir.path() / "err.txt", std::nullopt});
    if (killAfterMs) {
      if (auto x = waitChild(pid, *killAfterMs)) return *x;
      ::kill(pid, SIGKILL);
    }
    return *waitChild(pid);
  }

  // Per-cycle options: streams and a rate cap, so that kills land in every
  // phase (index, plan, batches, parts, the last rename).
  std::vector<std::string> variations(Rng& rng) {
    std::vector<std::string> v = {"--workers", std::to_string(rng.pick<int>({1, 2, 3, 6, 8}))};
    const std::string limit = rng.pick<std::string>({"", "", "4M", "1M"});
    if (!limit.empty()) v.insert(v.end(), {"--limit", limit});
    return v;
  }

  // Waits (bounded) until the bridge has let go of every request the last
  // killed client left behind: no temp file in its work folder.
  // Waits (bounded) until the bridge serves no request: a request of the
  // killed client may still be read, stored and logged after its end, and
  // it must be counted before the log is cleared for the clean run.
  void settle() {
    const fs::path tmp = dir.path() / "bridge" / kShare / ".tmp";
    for (int i = 0; i < 500 && (srv->liveConnections() > 0 || !filesUnder(tmp).empty()); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(srv->liveConnections(), 0) << "the bridge still serves the killed client";
    EXPECT_TRUE(filesUnder(tmp).empty()) << "the bridge kept temp files";
  }

  int64_t wireBytes() const {
    int64_t n = 0;
    for (const auto& e : srv->log().entries()) n += e.bytesIn + e.bytesOut;
    return n;
  }

  // A size the small file has not had yet: both sides compare sizes only,
  // so a new version must never look like an old one.
  int64_t newSize(Rng& rng, const FileSpec& f) {
    auto& used = sizesUsed[f.rel];
    used.insert(f.size);
    for (;;) {
      const int64_t n = rng.between(0, large / 8);
      if (used.insert(n).second) return n;
    }
  }

  int64_t partsOf(int64_t size) const { return (size + part - 1) / part; }
  int64_t partLength(int64_t size, int64_t i) const { return std::min(part, size - i * part); }

  qvtest::TempDir dir;
  std::shared_ptr<devbridge::Server> srv;
  int64_t part = 0, large = 0, cycles = 0, killMs = 0, huge = 0, startMs = 0;
  int small = 0;
  std::map<std::string, std::set<int64_t>> sizesUsed;
};

TEST_F(KillCampaign, PushKilledAtRandomThenOneCleanRun) {
  Rng rng("kill/push", 801);
  const fs::path local = dir.path() / "local";
  const fs::path inBox = srv->filePath(kToken, Box::in, kPrefix);
  DigestCache digest;
  std::map<std::string, std::set<std::string>> versions;  // every content a file has had
  std::vector<FileSpec> set = mixedSet(rng, small, large, huge);
  for (const auto& f : set) {
    writeSpec(local, f);
    versions[f.rel].insert(digest(local / f.rel));
  }
  const std::vector<std::string> args = {"push", local.string(), "--to", kPrefix};

  int64_t kills = 0, finished = 0, changed = 0, peakKb = 0;
  for (int64_t c = 1; c <= cycles; ++c) {
    SCOPED_TRACE("cycle " + std::to_string(c));
    if (c > 1) {
      // New content of another size (the plan compares sizes) for a tenth
      // of the small files and now and then for the file of several parts
      // (left alone otherwise, so that its parts pile up across kills).
      for (int k = 0; k < small / 10 + 1; ++k) {
        FileSpec& f = set[static_cast<size_t>(rng.between(0, small - 1))];
        f.size = newSize(rng, f);
        f.seed = rng.next();
        writeSpec(local, f);
        versions[f.rel].insert(digest(local / f.rel));
        ++changed;
      }
      if (rng.chance(0.25)) {
        FileSpec& f = set[static_cast<size_t>(small + 3)];  // l/multi
        f.size += rng.between(1, 1000);
        f.seed = rng.next();
        writeSpec(local, f);
        versions[f.rel].insert(digest(local / f.rel));
        ++changed;
      }
    }
    std::vector<std::string> a = args;
    for (auto& v : variations(rng)) a.push_back(v);
    const int64_t after = startMs + rng.between(0, killMs);
    const ChildExit x = run(a, after);
    peakKb = std::max(peakKb, x.maxRssKb);
    ASSERT_TRUE(x.code == 0 || x.code == 128 + SIGKILL)
        << "exit " << x.code << " after " << after << " ms\n"
        << slurp(dir.path() / "err.txt");
    (x.code == 0 ? finished : kills)++;
    // The bridge holds whole versions only.
    for (const auto& [rel, p] : filesUnder(inBox)) {
      ASSERT_TRUE(versions.count(rel)) << "unexpected file on the bridge: " << rel;
      EXPECT_TRUE(versions[rel].count(digest(p))) << rel << " is not a version the client had";
    }
  }

  // What the bridge still lacks before the clean run: files, and for large
  // files the parts its open upload already holds.
  settle();
  devbridge::Store store(dir.path() / "bridge", false);
  devbridge::Uploads uploads(store);
  std::set<std::string> missingSmall, missingLarge;
  std::map<std::string, std::set<int64_t>> held;  // upload id -> parts held
  int64_t partsToSend = 0;
  std::map<std::string, uint64_t> presentInode;
  for (const auto& [rel, p] : filesUnder(local)) {
    const fs::path remote = inBox / rel;
    const int64_t size = static_cast<int64_t>(fs::file_size(p));
    if (fs::exists(remote) && digest(remote) == digest(p)) {
      presentInode[rel] = inodeOf(remote);
    } else if (size < large) {
      missingSmall.insert(rel);
    } else {
      missingLarge.insert(rel);
      std::set<int64_t> have;
      for (const auto& u : uploads.openFor(kShare, std::string(kPrefix) + "/" + rel)) {
        if (u.size != size || u.sha256 != digest(p)) continue;
        for (int64_t n : uploads.partsDone(kShare, u)) have.insert(n);
        held[u.id] = have;
      }
      partsToSend += partsOf(size) - static_cast<int64_t>(have.size());
    }
  }
  const int64_t moved = wireBytes();
  srv->log().clear();

  const ChildExit x = run(args, std::nullopt);
  peakKb = std::max(peakKb, x.maxRssKb);
  const std::string err = slurp(dir.path() / "err.txt");
  ASSERT_EQ(x.code, 0) << err;
  const bool work = !missingSmall.empty() || !missingLarge.empty();
  EXPECT_NE(err.find(work ? "every file verified" : "nothing to send"), std::string::npos) << err;

  // Byte for byte, and nothing else on the bridge.
  const auto localFiles = filesUnder(local);
  const auto bridgeFiles = filesUnder(inBox);
  int64_t verified = 0, lost = 0;
  for (const auto& [rel, p] : localFiles) {
    auto it = bridgeFiles.find(rel);
    const bool same = it != bridgeFiles.end() && digest(it->second) == digest(p);
    EXPECT_TRUE(same) << rel << " differs or is missing on the bridge";
    (same ? verified : lost)++;
  }
  EXPECT_EQ(bridgeFiles.size(), localFiles.size());
  settle();

  // Only what was missing went over the wire.
  int64_t batchFiles = 0;
  for (const auto& e : srv->log().entries())
    if (e.route == Route::UploadBatch && e.status == 200) batchFiles += e.files;
  EXPECT_EQ(batchFiles, static_cast<int64_t>(missingSmall.size()));
  EXPECT_EQ(srv->log().count(Route::UploadInit), static_cast<int64_t>(missingLarge.size()));
  const std::vector<int64_t> sent = srv->log().partsUploaded();
  EXPECT_EQ(static_cast<int64_t>(sent.size()), partsToSend);
  for (const auto& [id, have] : held) {
    std::set<int64_t> again;
    for (int64_t n : srv->log().partsUploaded(id)) {
      EXPECT_EQ(have.count(n), 0u) << "part " << n << " of " << id << " was held and sent again";
      EXPECT_TRUE(again.insert(n).second) << "part " << n << " of " << id << " sent twice";
    }
  }
  for (const auto& [rel, ino] : presentInode)
    EXPECT_EQ(inodeOf(inBox / rel), ino) << rel << " was on the bridge and was sent again";

  // Memory follows the streams, not the data: a client that held a large
  // file or a whole batch would break this with the soak's 1 GiB file.
  EXPECT_LE(peakKb, 256 * 1024 + kSanitizerRssKb + launcherRssKb());
  figures("kill/push", {{"seed", static_cast<int64_t>(rng.seed())},
                        {"cycles", cycles},
                        {"kills", kills},
                        {"finished_before_kill", finished},
                        {"files_changed", changed},
                        {"clean_run_small_files", static_cast<int64_t>(missingSmall.size())},
                        {"clean_run_large_files", static_cast<int64_t>(missingLarge.size())},
                        {"clean_run_parts", partsToSend},
                        {"bytes_moved", moved + wireBytes()},
                        {"files_verified", verified},
                        {"lost", lost},
                        {"peak_rss_kb", peakKb}});
}

TEST_F(KillCampaign, PullKilledAtRandomThenOneCleanRun) {
  Rng rng("kill/pull", 802);
  const fs::path outBox = srv->filePath(kToken, Box::out, "");
  const fs::path dest = dir.path() / "dest";
  DigestCache digest;
  std::map<std::string, std::set<std::string>> versions;
  std::vector<FileSpec> set = mixedSet(rng, small, large, huge);
  for (const auto& f : set) {
    writeSpec(outBox, f);  // the bridge finds them and records their digests itself
    versions[f.rel].insert(digest(outBox / f.rel));
  }
  const std::vector<std::string> args = {"pull", dest.string()};

  int64_t kills = 0, finished = 0, changed = 0, removed = 0, peakKb = 0;
  for (int64_t c = 1; c <= cycles; ++c) {
    SCOPED_TRACE("cycle " + std::to_string(c));
    if (c > 1) {
      // The bridge gets new versions (another size, another time) of a
      // tenth of the small files and now and then of the file of several
      // parts; a few finished local files go missing.
      for (int k = 0; k < small / 10 + 1; ++k) {
        FileSpec& f = set[static_cast<size_t>(rng.between(0, small - 1))];
        f.size = newSize(rng, f);
        f.seed = rng.next();
        f.mtime += rng.between(1, 1000);
        auto p = srv->putFile(kToken, Box::out, f.rel, contentOf(f), f.mtime);
        ASSERT_TRUE(p) << p.error().message();
        versions[f.rel].insert(digest(*p));
        ++changed;
      }
      if (rng.chance(0.25)) {
        FileSpec& f = set[static_cast<size_t>(small + 3)];  // l/multi
        f.size += rng.between(1, 1000);
        f.seed = rng.next();
        f.mtime += rng.between(1, 1000);
        auto p = srv->putFile(kToken, Box::out, f.rel, contentOf(f), f.mtime);
        ASSERT_TRUE(p) << p.error().message();
        versions[f.rel].insert(digest(*p));
        ++changed;
      }
      for (int k = 0; k < 5; ++k) {
        const FileSpec& f = rng.pick(set);
        std::error_code ec;
        if (fs::remove(dest / f.rel, ec)) ++removed;
      }
    }
    std::vector<std::string> a = args;
    for (auto& v : variations(rng)) a.push_back(v);
    const int64_t after = startMs + rng.between(0, killMs);
    const ChildExit x = run(a, after);
    peakKb = std::max(peakKb, x.maxRssKb);
    ASSERT_TRUE(x.code == 0 || x.code == 128 + SIGKILL)
        << "exit " << x.code << " after " << after << " ms\n"
        << slurp(dir.path() / "err.txt");
    (x.code == 0 ? finished : kills)++;
    // Under a final name only whole versions; beside them only the
    // documented side files.
    for (const auto& [rel, p] : filesUnder(dest)) {
      if (isSideFile(rel)) continue;
      ASSERT_TRUE(versions.count(rel)) << "unexpected local file " << rel;
      EXPECT_TRUE(versions[rel].count(digest(p))) << rel << " is half-written or foreign";
    }
    if (x.code == 0) {
      for (const auto& [rel, p] : filesUnder(dest))
        EXPECT_FALSE(isSideFile(rel)) << rel << " left by a run that finished";
    }
  }

  // What is missing locally before the clean run, judged as the client
  // judges it: a final file of the bridge's size is here; a large file
  // resumes from the parts its done list names.
  std::set<std::string> missingSmall;
  std::map<std::string, std::pair<int64_t, int64_t>> missingParts;  // rel -> (requests, bytes)
  std::map<std::string, uint64_t> hereInode;
  for (const auto& [rel, p] : filesUnder(outBox)) {
    const auto size = static_cast<int64_t>(fs::file_size(p));
    const fs::path mine = dest / rel;
    std::error_code ec;
    if (fs::is_regular_file(mine, ec) && static_cast<int64_t>(fs::file_size(mine, ec)) == size) {
      hereInode[rel] = inodeOf(mine);
      continue;
    }
    if (size < large) {
      missingSmall.insert(rel);
      continue;
    }
    const std::string partFile = mine.string() + qv::kPartSuffix;
    std::set<int64_t> done;
    if (fs::exists(partFile, ec) && static_cast<int64_t>(fs::file_size(partFile, ec)) == size)
      done = qv::parseDoneList(slurp(partFile + qv::kDoneSuffix));
    auto& [requests, bytes] = missingParts[rel];
    for (int64_t i = 0; i < partsOf(size); ++i) {
      if (done.count(i)) continue;
      ++requests;
      bytes += partLength(size, i);
    }
  }
  const int64_t moved = wireBytes();
  srv->log().clear();

  const ChildExit x = run(args, std::nullopt);
  peakKb = std::max(peakKb, x.maxRssKb);
  const std::string err = slurp(dir.path() / "err.txt");
  ASSERT_EQ(x.code, 0) << err;
  const bool work = !missingSmall.empty() || !missingParts.empty();
  EXPECT_NE(err.find(work ? "every file verified" : "nothing to fetch"), std::string::npos) << err;

  // Byte for byte and by modification time; no side file, nothing extra.
  const auto bridgeFiles = filesUnder(outBox);
  const auto localFiles = filesUnder(dest);
  int64_t verified = 0, lost = 0;
  for (const auto& [rel, p] : bridgeFiles) {
    auto it = localFiles.find(rel);
    const bool same = it != localFiles.end() && digest(it->second) == digest(p) &&
                      mtimeOf(it->second) == mtimeOf(p);
    EXPECT_TRUE(same) << rel << " differs, is missing, or has another time";
    (same ? verified : lost)++;
  }
  for (const auto& [rel, p] : localFiles) EXPECT_TRUE(bridgeFiles.count(rel)) << "extra " << rel;

  // Only what was missing went over the wire.
  int64_t batchFiles = 0;
  std::map<std::string, std::pair<int64_t, int64_t>> fetched;
  for (const auto& e : srv->log().entries()) {
    if (e.route == Route::DownloadBatch && e.status == 200) batchFiles += e.files;
    if (e.route != Route::Download) continue;
    for (const auto& [rel, want] : missingParts) {
      if ("/api/download?" + e.query != qv::api::target<qv::api::Route::Download>(rel).path)
        continue;
      fetched[rel].first += 1;
      fetched[rel].second += e.bytesOut;
    }
  }
  EXPECT_EQ(batchFiles, static_cast<int64_t>(missingSmall.size()));
  EXPECT_EQ(srv->log().count(Route::Download), [&] {
    int64_t n = 0;
    for (const auto& [rel, m] : missingParts) n += m.first;
    return n;
  }());
  int64_t partsFetched = 0;
  for (const auto& [rel, want] : missingParts) {
    EXPECT_EQ(fetched[rel], want) << rel << ": (requests, bytes) fetched vs missing";
    partsFetched += want.first;
  }
  for (const auto& [rel, ino] : hereInode)
    EXPECT_EQ(inodeOf(dest / rel), ino) << rel << " was here and was fetched again";

  EXPECT_LE(peakKb, 256 * 1024 + kSanitizerRssKb + launcherRssKb());
  figures("kill/pull", {{"seed", static_cast<int64_t>(rng.seed())},
                        {"cycles", cycles},
                        {"kills", kills},
                        {"finished_before_kill", finished},
                        {"files_changed", changed},
                        {"local_files_removed", removed},
                        {"clean_run_small_files", static_cast<int64_t>(missingSmall.size())},
                        {"clean_run_large_files", static_cast<int64_t>(missingParts.size())},
                        {"clean_run_parts", partsFetched},
                        {"bytes_moved", moved + wireBytes()},
                        {"files_verified", verified},
                        {"lost", lost},
                        {"peak_rss_kb", peakKb}});
}

}  // namespace
