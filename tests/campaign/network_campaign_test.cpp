// Network campaign: push and pull against a local bridge that misbehaves at
// random (fixed seed): busy storms with and without Retry-After, 500s,
// connections broken mid-request and mid-answer, truncated and corrupted
// zstd streams, wrong and upper-case digests, files left out of a batch, a
// whole file instead of a range, answers whose first byte never comes, and
// final refusals. Each round checks that nothing wrong was accepted (no
// corrupt file in place locally, no file counted as sent that the bridge
// does not hold), that the exit code is the one the faults call for, and
// that a rerun without faults finishes the job.
//
// The commands run in-process with a fake clock, so back-off costs nothing;
// only the answers held back past the short response-header time-out take
// real time.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>

#include "bridge/client.h"
#include "campaign/campaign.h"
#include "devbridge/server.h"
#include "support/capture_out.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"
#include "support/test_bridge.h"
#include "transfer/pull.h"
#include "transfer/push.h"

namespace {

using namespace campaign;
using devbridge::Box;
namespace fault = devbridge::fault;
using qv::api::Route;
using namespace std::chrono_literals;

constexpr const char* kToken = "qvb_campaign_net_0001";
constexpr int64_t kPart = 4096;
constexpr int64_t kLarge = 4 * kPart;
// Short, so that an answer held back costs little; long enough that a
// loaded machine does not hit it by itself.
constexpr auto kHeaderTimeout = 1000ms;
constexpr auto kHold = 3000ms;

// What a fault does to the outcome of the run it fires in.
enum class Effect {
  passing,  // retried within the attempts: the run succeeds
  either,   // passing or final, as the damage falls
  final,    // ends the files it hits at once: exit 2
  early,    // a request that is sent once (share, plan, manifest): exit 1
  ignored,  // the done report: changes nothing
};

struct Injected {
  std::string label;  // for the figures, e.g. "status503"
  std::string kind;   // fault::k*
  Route route;
  Effect effect;
  int64_t firedBefore = 0;
};

class NetworkCampaign : public ::testing::Test {
 protected:
  void SetUp() override {
    rounds = knob("ROUNDS", 25);
    start({.PartSize = kPart,
           .LargeFile = kLarge,
           .BatchBytes = 8 * kPart,
           .BatchFiles = 6,
           .Streams = 0});
  }

  // A bridge (on a data folder of its own) whose share has these limits.
  void start(qv::Limits limits) {
    if (srv) srv->stop();
    devbridge::Account a;
    a.token = kToken;
    a.label = "network campaign";
    a.share.ID = "net";
    a.share.Limits = limits;
    srv = qvtest::TestBridge(dir.path() / ("bridge" + std::to_string(++bridges)))
              .accounts({a})
              .start();
    ASSERT_TRUE(srv);
  }

  std::shared_ptr<qv::Client> client() {
    return std::make_shared<qv::Client>(qv::Config{srv->url(), kToken, ""},
                                        qv::HttpOptions{.headerTimeout = kHeaderTimeout});
  }

  qv::Status push(const std::vector<std::string>& args) {
    console.clear();
    qv::TransferEnv env{clock, pause, console, qv::fixedClient(client()), qv::localFileSystem()};
    return qv::runPush({}, args, env);
  }

  qv::Status pull(const std::vector<std::string>& args) {
    console.clear();
    qv::TransferEnv env{clock, pause, console,
                        [this]() -> qv::Result<std::shared_ptr<qv::Client>> { return client(); },
                        qv::localFileSystem()};
    return qv::runPull({}, args, env);
  }

  // One fault on `route`, drawn from what can go wrong there. Transient
  // faults stay within 2 uses, well below every attempt budget (5 or 6), so
  // that by themselves, or with a time-out that a loaded machine adds, they
  // never exhaust a job.
  Injected inject(Rng& rng, Route route, bool allowFinal) {
    auto& f = srv->faults();
    const int uses = static_cast<int>(rng.between(1, 2));
    std::vector<std::function<Injected()>> menu = {
        [&] {
          const int retryAfter = rng.pick<int>({-1, -1, 0, 1, 7, 30});
          f.failNext(route, static_cast<int>(rng.between(3, 25)), 503, retryAfter);
          return Injected{retryAfter < 0 ? "status503" : "status503_retry_after", fault::kStatus,
                          route, Effect::passing};
        },
        [&] {
          f.failNext(route, uses, rng.pick<int>({500, 502}));
          return Injected{"status5xx", fault::kStatus, route, Effect::passing};
        },
        [&] {
          f.dropAfter(route, rng.between(0, 300), uses);
          return Injected{"drop_mid_answer", fault::kDrop, route, Effect::passing};
        },
        [&] {
          f.cutRequest(route, rng.between(0, 3 * kPart), uses);
          return Injected{"cut_mid_request", fault::kCut, route, Effect::passing};
        },
        [&] {
          f.stallAnswer(route, kHold, static_cast<int>(rng.between(1, 2)));
          return Injected{"first_byte_never_comes", fault::kStall, route, Effect::passing};
        },
    };
    if (route == Route::UploadBatch) {
      menu.push_back([&] {
        // Damage on the way in: the bridge finds it in a file's digest
        // (retried) or in the stream itself (refused with 400: final).
        f.corruptStream(route, rng.between(0, 10 * kPart), uses);
        return Injected{"corrupt_stream_in", fault::kCorrupt, route, Effect::either};
      });
      menu.push_back([&] {
        f.wrongDigest(route, uses);
        return Injected{"wrong_digest", fault::kWrongDigest, route, Effect::passing};
      });
      menu.push_back([&] {
        f.upperDigest(uses);
        return Injected{"upper_digest", fault::kUpperDigest, route, Effect::passing};
      });
      menu.push_back([&] {
        f.omitFile(route, uses);
        return Injected{"omit_file", fault::kOmitFile, route, Effect::passing};
      });
    }
    if (route == Route::DownloadBatch) {
      menu.push_back([&] {
        f.corruptStream(route, rng.between(0, 10 * kPart), uses);
        return Injected{"corrupt_stream", fault::kCorrupt, route, Effect::passing};
      });
      menu.push_back([&] {
        f.dropAfter(route, rng.between(0, 10 * kPart), uses);
        return Injected{"truncated_stream", fault::kDrop, route, Effect::passing};
      });
      menu.push_back([&] {
        f.wrongDigest(route, uses);
        return Injected{"wrong_digest", fault::kWrongDigest, route, Effect::passing};
      });
      menu.push_back([&] {
        f.omitFile(route, uses);
        return Injected{"omit_file", fault::kOmitFile, route, Effect::passing};
      });
    }
    if (route == Route::Download) {
      menu.push_back([&] {
        f.ignoreRange(uses);
        return Injected{"200_for_206", fault::kNoRange, route, Effect::passing};
      });
    }
    if (allowFinal && rng.chance(0.25)) {
      // A part the bridge finds damaged, a range served wrong (found only by
      // the whole file's digest), or a refusal that no retry mends.
      if (route == Route::UploadPart && rng.chance(0.5)) {
        f.wrongDigest(route, 1);
        return {"damaged_part", fault::kWrongDigest, route, Effect::final};
      }
      if (route == Route::Download && rng.chance(0.5)) {
        f.wrongDigest(route, 1);
        return {"wrong_range_bytes", fault::kWrongDigest, route, Effect::final};
      }
      f.failNext(route, 1, rng.pick<int>({400, 404, 507}));
      return {"status4xx_507", fault::kStatus, route, Effect::final};
    }
    return rng.pick(menu)();
  }

  // Faults for one round: one to three transfer routes, now and then a
  // request that is sent once or the done report.
  std::vector<Injected> injectRound(Rng& rng, std::vector<Route> routes,
                                    const std::vector<Route>& once, Route doneRoute) {
    std::vector<Injected> out;
    const int n = static_cast<int>(rng.between(1, 3));
    for (int i = 0; i < n && !routes.empty(); ++i) {
      const auto at = static_cast<size_t>(rng.between(0, static_cast<int64_t>(routes.size()) - 1));
      out.push_back(inject(rng, routes[at], true));
      routes.erase(routes.begin() + static_cast<ptrdiff_t>(at));
    }
    if (rng.chance(0.08)) {
      const Route r = rng.pick(once);
      srv->faults().failNext(r, 1, rng.pick<int>({500, 503}));
      out.push_back({"sent_once_refused", fault::kStatus, r, Effect::early});
    }
    if (rng.chance(0.1)) {
      srv->faults().failNext(doneRoute, 1, 500);
      out.push_back({"done_report_refused", fault::kStatus, doneRoute, Effect::ignored});
    }
    for (auto& i : out) i.firedBefore = srv->faults().fired(i.kind, i.route);
    return out;
  }

  // The exit codes the faults that fired allow.
  std::set<int> expectedCodes(std::vector<Injected>& injected,
                              std::map<std::string, int64_t>& tally) {
    bool early = false, final = false, either = false;
    for (auto& i : injected) {
      const int64_t fired = srv->faults().fired(i.kind, i.route) - i.firedBefore;
      if (fired <= 0) continue;
      tally[i.label] += fired;
      early = early || i.effect == Effect::early;
      final = final || i.effect == Effect::final;
      either = either || i.effect == Effect::either;
    }
    if (early) return {1};
    if (final) return {2};
    if (either) return {0, 2};
    return {0};
  }

  // One faulted run, checked alike in both directions: its exit code is one
  // that the faults that fired allow, and a run that ends with failed files
  // shows as many failure lines as its error counts. Returns the exit code
  // and the paths reported failed.
  struct Outcome {
    int code;
    std::map<std::string, std::string> failed;
  };
  Outcome checkOutcome(const qv::Status& st, std::vector<Injected>& injected,
                       std::map<std::string, int64_t>& tally, std::map<int, int64_t>& codes) {
    const int code = exitCodeOf(st);
    const std::set<int> want = expectedCodes(injected, tally);
    const std::string err = console.errText();
    ++codes[code];
    EXPECT_TRUE(want.count(code)) << "exit " << code << ": " << (st ? "" : st.error().message())
                                  << "\n"
                                  << err;
    auto failed = failedLines(err);
    if (code == 2) {
      EXPECT_FALSE(failed.empty());
      EXPECT_EQ(failedCount(st.error().message()), static_cast<int64_t>(failed.size())) << err;
    }
    return {code, std::move(failed)};
  }

  static std::string describe(const std::vector<Injected>& injected) {
    std::string s;
    for (const auto& i : injected)
      s += i.label + "@" + std::string(qv::api::routeName(i.route)) + " ";
    return s;
  }

  int64_t wireBytes() const {
    int64_t n = 0;
    for (const auto& e : srv->log().entries()) n += e.bytesIn + e.bytesOut;
    return n;
  }

  std::vector<std::pair<std::string, int64_t>> figureList(
      const Rng& rng, const std::map<std::string, int64_t>& tally,
      const std::map<int, int64_t>& codes, int64_t verified, int64_t lost) {
    std::vector<std::pair<std::string, int64_t>> kv = {{"seed", static_cast<int64_t>(rng.seed())},
                                                       {"rounds", rounds}};
    int64_t total = 0;
    for (const auto& [label, n] : tally) {
      kv.push_back({"fault_" + label, n});
      total += n;
    }
    kv.push_back({"faults_fired", total});
    for (const auto& [code, n] : codes) kv.push_back({"exit" + std::to_string(code), n});
    kv.push_back({"bytes_moved", wireBytes()});
    kv.push_back({"files_verified", verified});
    kv.push_back({"lost", lost});
    return kv;
  }

  qvtest::TempDir dir;
  std::shared_ptr<devbridge::Server> srv;
  qvtest::FakeClock clock;
  qv::Pause pause{clock};
  qvtest::CaptureOut console;
  int64_t rounds = 0;
  int bridges = 0;
};

// A round's files: small ones, and now and then large ones of a few parts.
std::vector<FileSpec> roundSet(Rng& rng) {
  std::vector<FileSpec> set;
  const int64_t small = rng.between(3, 14), large = rng.between(0, 2);
  for (int64_t i = 0; i < small; ++i)
    set.push_back({fmt::format("s/{}/f{}", i % 3, i), rng.between(0, kLarge / 2), rng.next(),
                   1600000000 + rng.between(0, 1000000)});
  for (int64_t i = 0; i < large; ++i)
    set.push_back({fmt::format("l/big{}", i), rng.between(kLarge, 3 * kLarge + 123), rng.next(),
                   1600000000 + rng.between(0, 1000000)});
  return set;
}

TEST_F(NetworkCampaign, PushUnderRandomFaults) {
  Rng rng("network/push", 901);
  std::map<std::string, int64_t> tally;
  std::map<int, int64_t> codes;
  int64_t verified = 0, lost = 0;
  for (int64_t r = 1; r <= rounds; ++r) {
    const std::string prefix = "r" + std::to_string(r);
    const fs::path local = dir.path() / "local" / prefix;
    const std::vector<FileSpec> set = roundSet(rng);
    for (const auto& f : set) writeSpec(local, f);
    const std::vector<std::string> args = {local.string(), "--to", prefix, "--workers",
                                           std::to_string(rng.pick<int>({1, 2, 4, 6}))};
    auto injected = injectRound(
        rng, {Route::UploadBatch, Route::UploadInit, Route::UploadPart, Route::UploadComplete},
        {Route::Share, Route::Plan}, Route::UploadDone);
    const size_t reportsBefore = srv->doneReports().size();
    SCOPED_TRACE("round " + std::to_string(r) + ": " + describe(injected));
    const auto [code, failed] = checkOutcome(push(args), injected, tally, codes);

    // Nothing counted that the bridge does not hold: every file not reported
    // failed is on the bridge as it is here.
    const fs::path remote = srv->filePath(kToken, Box::in, prefix);
    int64_t held = 0;
    for (const auto& f : set) {
      const bool there =
          fs::exists(remote / f.rel) && digestOf(remote / f.rel) == digestOf(local / f.rel);
      held += there ? 1 : 0;
      if (!failed.count(f.rel) && code != 1) {
        EXPECT_TRUE(there) << f.rel << " counted, not held";
      }
    }
    if (code == 1) {
      EXPECT_FALSE(fs::exists(remote)) << "a refused plan sent something";
    }
    for (const auto& [rel, p] : filesUnder(remote))
      EXPECT_EQ(digestOf(p), digestOf(local / rel)) << rel << " is wrong on the bridge";
    const auto reports = srv->doneReports();
    if (reports.size() > reportsBefore) {
      EXPECT_LE(reports.back().files, held);
    }

    // The same command without faults finishes the job.
    srv->faults().clear();
    const qv::Status again = push(args);
    ASSERT_TRUE(again) << again.error().message() << "\n" << console.errText();
    for (const auto& f : set) {
      const bool same = digestOf(remote / f.rel) == digestOf(local / f.rel);
      EXPECT_TRUE(same) << f.rel << " not on the bridge after the rerun";
      (same ? verified : lost)++;
    }
  }
  figures("network/push", figureList(rng, tally, codes, verified, lost));
}

TEST_F(NetworkCampaign, PullUnderRandomFaults) {
  Rng rng("network/pull", 902);
  std::map<std::string, int64_t> tally;
  std::map<int, int64_t> codes;
  int64_t verified = 0, lost = 0;
  for (int64_t r = 1; r <= rounds; ++r) {
    const std::string from = "r" + std::to_string(r);
    const fs::path dest = dir.path() / "dest" / from;
    const std::vector<FileSpec> set = roundSet(rng);
    for (const auto& f : set) {
      auto p = srv->putFile(kToken, Box::out, from + "/" + f.rel, contentOf(f), f.mtime);
      ASSERT_TRUE(p) << p.error().message();
    }
    const fs::path bridgeDir = srv->filePath(kToken, Box::out, from);
    const std::vector<std::string> args = {dest.string(), "--from", from, "--workers",
                                           std::to_string(rng.pick<int>({1, 2, 4, 6}))};
    auto injected = injectRound(rng, {Route::DownloadBatch, Route::Download},
                                {Route::Share, Route::Manifest}, Route::DownloadDone);
    const size_t reportsBefore = srv->doneReports().size();
    SCOPED_TRACE("round " + std::to_string(r) + ": " + describe(injected));
    const auto [code, failed] = checkOutcome(pull(args), injected, tally, codes);

    // No corrupt file under a final name; side files only for failed large
    // files (resumable); every file not reported failed is in place.
    int64_t placed = 0;
    for (const auto& [rel, p] : filesUnder(dest)) {
      if (isSideFile(rel)) {
        EXPECT_FALSE(rel.ends_with(".quorvel-tmp")) << rel;
        const std::string final = rel.substr(0, rel.find(".quorvel-part"));
        EXPECT_TRUE(failed.count(from + "/" + final)) << rel << " beside a file that did not fail";
        continue;
      }
      ++placed;
      EXPECT_EQ(digestOf(p), digestOf(bridgeDir / rel)) << rel << " put in place corrupt";
      EXPECT_EQ(mtimeOf(p), mtimeOf(bridgeDir / rel)) << rel;
    }
    for (const auto& f : set) {
      if (code != 1 && !failed.count(from + "/" + f.rel)) {
        EXPECT_TRUE(fs::exists(dest / f.rel)) << f.rel << " neither fetched nor reported failed";
      }
    }
    const auto reports = srv->doneReports();
    if (reports.size() > reportsBefore) {
      EXPECT_LE(reports.back().files, placed);
    }

    srv->faults().clear();
    const qv::Status again = pull(args);
    ASSERT_TRUE(again) << again.error().message() << "\n" << console.errText();
    for (const auto& f : set) {
      const bool same =
          digestOf(dest / f.rel) == digestOf(bridgeDir / f.rel) && mtimeOf(dest / f.rel) == f.mtime;
      EXPECT_TRUE(same) << f.rel << " not in place after the rerun";
      (same ? verified : lost)++;
    }
    for (const auto& [rel, p] : filesUnder(dest)) EXPECT_FALSE(isSideFile(rel)) << rel;
  }
  figures("network/pull", figureList(rng, tally, codes, verified, lost));
}

}  // namespace

namespace {

// Damage to a batch on its way in, wherever it falls (a tar header, a
// file's bytes in an early block of the zstd frame, the frame's end): the
// push reports the batch failed or retries it, and the next push leaves
// every file whole on the bridge.
TEST_F(NetworkCampaign, DamagedBatchUploadNeverLeavesADamagedFile) {
  // One batch of 360 kB: a zstd frame of several blocks, so that blocks
  // reach the bridge's tar reader before the frame's checksum is read.
  start({.PartSize = 1 << 20,
         .LargeFile = 1 << 20,
         .BatchBytes = 4 << 20,
         .BatchFiles = 100,
         .Streams = 0});
  Rng rng("network/damaged-batch", 903);
  std::vector<FileSpec> set;
  for (int i = 0; i < 6; ++i)
    set.push_back({fmt::format("f{}", i), 50000 + 5000 * i, rng.next(), 1600000000});
  const fs::path local = dir.path() / "damaged";
  for (const auto& f : set) writeSpec(local, f);
  int64_t streamSize = 0;
  int n = 0;
  for (int64_t at :
       {0, 5, 700, 20000, 60000, 100000, 140000, 200000, 300000, 359000, 361000, 362000, 400000}) {
    SCOPED_TRACE("byte " + std::to_string(at));
    const std::string prefix = "d" + std::to_string(++n);
    srv->faults().corruptStream(Route::UploadBatch, at, 1);
    const int64_t before = srv->faults().fired(fault::kCorrupt);
    const qv::Status st = push({local.string(), "--to", prefix});
    const int code = exitCodeOf(st);
    EXPECT_TRUE(code == 0 || code == 2) << code;
    srv->faults().clear();
    const qv::Status again = push({local.string(), "--to", prefix});
    ASSERT_TRUE(again) << again.error().message() << console.errText();
    const fs::path box = srv->filePath(kToken, Box::in, prefix);
    for (const auto& f : set)
      EXPECT_EQ(digestOf(box / f.rel), digestOf(local / f.rel))
          << f.rel << " damaged on the bridge";
    if (srv->faults().fired(fault::kCorrupt) == before) break;  // beyond the stream
    streamSize = at;
  }
  EXPECT_GT(streamSize, 300000) << "the damage never reached the stream's later parts";
}

}  // namespace
