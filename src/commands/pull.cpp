// The pull command: fetches the bridge's box "out" into a local folder,
// only what is missing or differs, and reports what it did.
#include "commands/pull.h"

#include <cerrno>

#include <fmt/format.h>

#include "commands/batching.h"
#include "commands/manifest.h"
#include "core/opts.h"
#include "core/units.h"
#include "engine/pool.h"
#include "local/write_verified.h"

namespace qv {
namespace {

constexpr const char* kUsage = "usage: quorvel pull <folder> [--from <path>] [options]";

// The dry-run listing: "<path> <size>" per entry, written in pieces.
void listToFetch(const std::vector<Entry>& toFetch, ConsoleOut& out) {
  // Collecting about 64 KiB before each write avoids one write per entry and keeps memory bounded
  // for a long listing.
  std::string chunk;
  for (const Entry& e : toFetch) {
    chunk += fmt::format("{} {}\n", e.Path, e.Size);
    if (chunk.size() >= 64 * 1024) {
      out.out(chunk);
      chunk.clear();
    }
  }
  if (!chunk.empty()) out.out(chunk);
}

}  // namespace

// The steps go from cheap to costly: bad options fail before a client is made, and a share without
// download permission fails before the manifest is requested. The destination folder is created
// only once the manifest has arrived.
Status runPull(std::stop_token st, const Args& args, PullEnv& env) {
  Result<Opts> o = parseOpts(args);
  if (!o) return std::unexpected(o.error());
  if (o->positional.size() != 1) return err(kUsage);

  // This shared pointer keeps the client alive for the whole run; c and the jobs below only borrow
  // it.
  Result<std::shared_ptr<Client>> client = env.makeClient();
  if (!client) return std::unexpected(client.error());
  Client& c = **client;
  Result<ShareResp> sh = c.share(st);
  if (!sh) return std::unexpected(sh.error());
  if (!sh->Share.CanDownload) return err("this bridge has nothing to download");
  // A stream limit of zero leaves the requested worker count alone. With a limit of 4, a request
  // for 8 workers becomes 4 and a request for 2 stays 2.
  const Limits limits = sh->Share.Limits;
  // The bridge's stream cap holds for everything after: the plan line, the
  // pool and the part workers of large files.
  if (limits.Streams > 0 && limits.Streams < o->workers) o->workers = limits.Streams;

  Progress rep(o->jsonOut, env.clock, env.out);

  Result<std::vector<Entry>> manifest = fetchManifest(c, st, "out", o->from);
  if (!manifest) return std::unexpected(manifest.error());

  const std::string& dest = o->positional[0];
  // An empty folder name is refused here with the error that creating it would give.
  if (dest.empty()) return err(sysError("mkdir ", ENOENT));
  if (auto s = localFileSystem().makeFolders(dest); !s) return s;

  const LocalPath local(dest, o->from);
  PullPlan plan = planPull(*manifest, local, o->excludes, o->checksum, limits);
  // Refused entries are part of this count, so the plan, the dry-run listing and the totals
  // include them.
  const auto toFetch = static_cast<int64_t>(plan.toFetch.size());
  rep.totalBytes = plan.bytes;
  rep.totalFiles = toFetch;

  rep.event(json{{"event", "plan"},
                 {"files", plan.manifestFiles},
                 {"already_here", plan.alreadyHere},
                 {"to_fetch", toFetch},
                 {"bytes", plan.bytes}});
  if (!o->jsonOut)
    env.out.err(fmt::format(
        "{} files on the bridge; {} already here; {} to fetch ({}); {} streams\n",
        plan.manifestFiles, plan.alreadyHere, toFetch, fmtBytes(plan.bytes), o->workers));
  if (o->dryRun) {
    listToFetch(plan.toFetch, env.out);
    return {};
  }
  // A plan holding nothing but refused entries does not end here, since they count as to fetch; it
  // goes on to report them as failures.
  if (toFetch == 0) {
    rep.finish("nothing to fetch; everything is already here");
    return {};
  }

  // A null limiter means no rate limit. The jobs hold its raw pointer, so it must outlive the pool
  // run.
  std::unique_ptr<Limiter> lim;
  if (o->limit > 0) lim = std::make_unique<Limiter>(o->limit, env.clock);

  // These entries are in neither the small nor the large list, so no job would report them.
  for (const Entry& e : plan.refused) {
    if (e.Size < 0)
      rep.fail(e.Path, Error(fmt::format("the bridge gave a negative size ({})", e.Size)));
    else
      rep.fail(e.Path, Error("refused: the path leads outside the destination folder"));
  }

  std::vector<Job> jobs;
  auto batches = formBatches(plan.small, limits.BatchBytes, limits.BatchFiles,
                             [](const Entry& e) { return e.Size; });
  jobs.reserve(batches.size() + plan.large.size());
  for (auto& b : batches) {
    // Each job owns its batch, moved into the closure, but refers to everything else by reference.
    // The jobs must therefore finish before this function returns.
    jobs.push_back([&, batch = std::move(b)] {
      return pullBatch(st, c, batch, local, lim.get(), rep, env.pause);
    });
  }
  const int64_t workers = o->workers;
  for (const Entry& e : plan.large) {
    // The reference binds to the element inside plan.large, so that vector must not change while
    // the jobs exist.
    jobs.push_back([&, &e = e] {
      return pullLarge(st, c, local(e.Path), lim.get(), rep, workers, e, limits, env.pause);
    });
  }
  Status pooled = runPool(st, static_cast<int>(workers), jobs, env.pause);

  const int64_t failed = rep.failed.load();
  // The bridge's tally; its failure never changes the outcome.
  (void)c.json(st, "POST", "/api/download/done",
               dumpJson(json{{"bytes", rep.bytes.load()}, {"files", rep.done.load()}}), nullptr);
  // Both conditions are needed: an interrupt that comes after the pool succeeded still gets the
  // normal closing report, and a pool error without an interrupt is judged by the failure count
  // below.
  if (!pooled && st.stop_requested()) return pooled;
  if (failed > 0) {
    rep.finish(
        fmt::format("fetched {} files ({}); {} failed. Run the same command again to "
                    "fetch the rest.",
                    rep.done.load(), fmtBytes(rep.bytes.load()), failed));
    // The closing line has already told the user what happened; the returned error makes the
    // command itself count as failed.
    return errf("transfer finished with {} failed files", failed);
  }
  rep.finish(fmt::format("fetched {} files ({}) in {}, every file verified", rep.done.load(),
                         fmtBytes(rep.bytes.load()), fmtDurationRounded(rep.elapsed())));
  return {};
}

// Supplies the process-wide pause, clock and console; makeClient keeps its default, newClient.
Status cmdPull(std::stop_token st, const Args& args) {
  PullEnv env{processPause(), realClock(), stdConsole()};
  return runPull(st, args, env);
}

}  // namespace qv
