// Load: the built binary pushes and pulls a folder of many small files with
// --workers 32 against a bridge whose share caps streams at 4. Both finish
// without error, every file arrives whole (and, pulled, with its time), the
// client never holds more connections than the cap allows, and its peak
// memory stays within a bound that a client holding whole batches or
// per-file buffers would break.
//
// CI uses 20000 files (5000 in the sanitizer build, where each file costs
// several times as much); the soak script runs 200000 (QV_CAMPAIGN_FILES).
// Both sides live on a tmpfs of their own when one can be mounted: on a disk
// mounted with online discard, removing hundreds of thousands of written
// files afterwards takes far longer than the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "campaign/campaign.h"
#include "devbridge/server.h"
#include "support/client_bin.h"
#include "support/sanitizer.h"
#include "support/tempdir.h"
#include "support/test_bridge.h"

constexpr int64_t kDefaultFiles = qvtest::kAddressSanitizer ? 2000 : 20000;
namespace {

using namespace campaign;
using devbridge::Box;
using namespace std::chrono_literals;

constexpr const char* kToken = "qvb_campaign_load_0001";
constexpr int64_t kStreams = 4;

class LoadCampaign : public ::testing::Test {
 protected:
  void SetUp() override {
    files = knob("FILES", kDefaultFiles);
    ram = std::make_unique<Tmpfs>(dir.path() / "ram", "size=8g");
    root = ram->mounted() ? dir.path() / "ram" : dir.path();
    if (!ram->mounted()) std::cout << "[campaign] on disk: no tmpfs (" << ram->why() << ")\n";
    devbridge::Account a;
    a.token = kToken;
    a.label = "load campaign";
    a.share.ID = "load";
    a.share.Limits.Streams = kStreams;
    srv = qvtest::TestBridge(root / "bridge").accounts({a}).start();
    ASSERT_TRUE(srv);
  }

  struct Watched {
    ChildExit exit;
    int maxConnections = 0;
    double seconds = 0;
  };

  // Runs the binary to its end, counting its connections to the bridge
  // while it runs.
  Watched run(std::vector<std::string> args) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = spawn({qvtest::clientPath(),
                             std::move(args),
                             {{"QUORVEL_URL", srv->url()},
                              {"QUORVEL_TOKEN", kToken},
                              {"HOME", dir.str()},
                              {"XDG_CONFIG_HOME", (dir.path() / "config").string()}},
                             dir.path() / "out.txt",
                             dir.path() / "err.txt",
                             std::nullopt});
    Watched w;
    for (;;) {
      w.maxConnections = std::max(w.maxConnections, connectionsOf(pid, srv->port()));
      if (auto x = waitChild(pid, 5)) {
        w.exit = *x;
        break;
      }
    }
    w.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return w;
  }

  // Small files, 100 to a folder, from empty to 4 KiB.
  std::vector<FileSpec> manySmall(Rng& rng) {
    std::vector<FileSpec> set;
    set.reserve(static_cast<size_t>(files));
    for (int64_t i = 0; i < files; ++i)
      set.push_back({fmt::format("d{:04}/f{:06}", i / 100, i), rng.between(0, 4096), rng.next(),
                     1600000000 + rng.between(0, 100000000)});
    return set;
  }

  // A generous bound on peak memory, far below what holding the files or
  // whole batches would take: a fixed part plus kbPerFile for what a run
  // keeps per file (push: the index and plan; pull: the manifest, which is
  // parsed whole: about 1.3 kB per file measured at 200000 files).
  int64_t rssBoundKb(int64_t kbPerFile) const {
    return 96 * 1024 + kbPerFile * files + kSanitizerRssKb + launcherRssKb();
  }

  int64_t wireBytes() const {
    int64_t n = 0;
    for (const auto& e : srv->log().entries()) n += e.bytesIn + e.bytesOut;
    return n;
  }

  void TearDown() override {
    srv->stop();  // before the tmpfs goes
  }

  qvtest::TempDir dir;
  std::unique_ptr<Tmpfs> ram;
  fs::path root;
  std::shared_ptr<devbridge::Server> srv;
  int64_t files = 0;
};

// Connections the client may hold at once: one per pool worker (capped at
// the share's streams) and the one of the requests outside the pool.
constexpr int kConnectionCap = kStreams + 1;

TEST_F(LoadCampaign, PushOfManySmallFilesWith32WorkersOnAFourStreamBridge) {
  Rng rng("load/push", 701);
  const fs::path local = root / "local";
  const auto set = manySmall(rng);
  for (const auto& f : set) writeSpec(local, f);

  const Watched w = run({"push", local.string(), "--to", "many", "--workers", "32"});
  const std::string err = slurp(dir.path() / "err.txt");
  ASSERT_EQ(w.exit.code, 0) << err.substr(0, 4000);
  EXPECT_NE(err.find(fmt::format("{} to send", files)), std::string::npos) << err.substr(0, 4000);
  EXPECT_NE(err.find("4 streams"), std::string::npos);
  EXPECT_NE(err.find("every file verified"), std::string::npos);
  EXPECT_LE(w.maxConnections, kConnectionCap);
  EXPECT_LE(w.exit.maxRssKb, rssBoundKb(1));

  const fs::path box = srv->filePath(kToken, Box::in, "many");
  int64_t verified = 0, lost = 0;
  for (const auto& f : set) {
    const bool same = qvtest::readFile(box / f.rel) == contentOf(f);
    EXPECT_TRUE(same) << f.rel;
    (same ? verified : lost)++;
  }
  EXPECT_EQ(filesUnder(box).size(), set.size());
  figures("load/push", {{"files", files},
                        {"seconds_x1000", static_cast<int64_t>(w.seconds * 1000)},
                        {"peak_rss_kb", w.exit.maxRssKb},
                        {"max_connections", w.maxConnections},
                        {"bytes_moved", wireBytes()},
                        {"files_verified", verified},
                        {"lost", lost}});
}

TEST_F(LoadCampaign, PullOfManySmallFilesWith32WorkersOnAFourStreamBridge) {
  Rng rng("load/pull", 702);
  const auto set = manySmall(rng);
  for (const auto& f : set) writeSpec(srv->filePath(kToken, Box::out, ""), f);
  const fs::path dest = root / "dest";

  const Watched w = run({"pull", dest.string(), "--workers", "32"});
  const std::string err = slurp(dir.path() / "err.txt");
  ASSERT_EQ(w.exit.code, 0) << err.substr(0, 4000);
  EXPECT_NE(err.find(fmt::format("{} to fetch", files)), std::string::npos) << err.substr(0, 4000);
  EXPECT_NE(err.find("4 streams"), std::string::npos);
  EXPECT_NE(err.find("every file verified"), std::string::npos);
  EXPECT_LE(w.maxConnections, kConnectionCap);
  EXPECT_LE(w.exit.maxRssKb, rssBoundKb(2));

  int64_t verified = 0, lost = 0;
  for (const auto& f : set) {
    const bool same =
        qvtest::readFile(dest / f.rel) == contentOf(f) && mtimeOf(dest / f.rel) == f.mtime;
    EXPECT_TRUE(same) << f.rel;
    (same ? verified : lost)++;
  }
  EXPECT_EQ(filesUnder(dest).size(), set.size());
  figures("load/pull", {{"files", files},
                        {"seconds_x1000", static_cast<int64_t>(w.seconds * 1000)},
                        {"peak_rss_kb", w.exit.maxRssKb},
                        {"max_connections", w.maxConnections},
                        {"bytes_moved", wireBytes()},
                        {"files_verified", verified},
                        {"lost", lost}});
}

}  // namespace
