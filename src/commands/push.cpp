// The push command: index the local side, plan against the bridge, send
// what it lacks as batches of small files and parts of large ones, report.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "commands/batching.h"
#include "commands/push.h"
#include "core/opts.h"
#include "core/units.h"
#include "engine/pool.h"
#include "local/hash.h"
#include "local/index.h"

namespace qv {
namespace {

// Runs a push as one pass: options, the bridge's limits, index, plan, jobs, verdict. The `files`
// vector is shared by every stage after indexing: the plan holds positions in it and the jobs hold
// pointers into it, so it must not be reordered or resized once planned. Jobs report through one
// Progress, whose failure count, with the pool's status and the stop token, decides what the
// command returns.
constexpr const char* kUsage = "usage: quorvel push <folder or file> [--to <path>] [options]";
constexpr int kHashWorkers = 8;

// The positional path made absolute against the current folder, cleaned.
std::string absolutePath(const std::string& p) {
  // The error_code form reports failure without throwing; the path is then cleaned as it was
  // given.
  std::error_code ec;
  std::filesystem::path a = std::filesystem::absolute(p, ec);
  if (ec) a = p;
  return cleanPath(a.generic_string());
}

void reportPlan(Progress& rep, ConsoleOut& out, const PushPlan& plan, int64_t F, int64_t workers) {
  const auto K = static_cast<int64_t>(plan.toSend.size());
  rep.event({{"event", "plan"},
             {"files", F},
             {"already_there", F - K},
             {"to_send", K},
             {"bytes", plan.sendBytes}});
  // In JSON mode the event stands alone. Otherwise the text goes to the error stream, and its
  // leading "\r\033[K" wipes a progress line still showing there.
  if (rep.jsonOut) return;
  out.err(
      fmt::format("\r\033[K{} files indexed; {} already on the bridge ({}); {} to send ({}); {} "
                  "streams\n",
                  F, F - K, fmtBytes(plan.haveBytes), K, fmtBytes(plan.sendBytes), workers));
}

}  // namespace

Status runPush(std::stop_token st, const Args& args, PushEnv& env) {
  auto parsed = parseOpts(args);
  if (!parsed) return std::unexpected(parsed.error());
  Opts o = std::move(*parsed);
  if (o.positional.size() != 1) return err(kUsage);

  std::shared_ptr<Client> client = env.client;
  if (!client) {
    auto c = newClient();
    if (!c) return std::unexpected(c.error());
    client = *c;
  }
  // `share` and `lim` below refer into this result, so it has to live until the jobs are done.
  auto sh = client->share(st);
  if (!sh) return std::unexpected(sh.error());
  const Share& share = sh->Share;
  if (!share.CanUpload) return err("this bridge does not receive files");
  const Limits& lim = share.Limits;
  int64_t workers = o.workers;
  // Zero or a negative Streams sets no cap: 16 workers stay 16 with Streams 0 and become 8 with
  // Streams 8.
  if (lim.Streams > 0 && workers > lim.Streams) workers = lim.Streams;

  Progress rep(o.jsonOut, env.clock, env.out);
  const std::string root = absolutePath(o.positional[0]);
  auto indexed = index(localFileSystem(), st, root, o.excludes, rep);
  if (!indexed) return std::unexpected(indexed.error());
  std::vector<LocalFile> files = std::move(*indexed);
  if (files.empty()) return err("nothing to send");

  std::error_code ec;
  // A failed check yields false, so the path is then treated as a single file.
  const bool isFolder = std::filesystem::is_directory(root, ec);
  const RemotePath remotePath(remotePrefix(o.to, root, isFolder));

  if (o.checksum) {
    rep.note("hashing local files");
    hashAll(localFileSystem(), st, files, kHashWorkers);
    if (st.stop_requested()) return err(Error::cancelled());
  }

  // remotes[i] belongs to files[i]; both lists must keep the same order for planning.
  std::vector<std::string> remotes;
  remotes.reserve(files.size());
  for (const auto& f : files) remotes.push_back(remotePath(f.rel));
  auto planned = planPush(st, *client, files, remotes);
  if (!planned) return std::unexpected(planned.error().wrap("plan: "));
  remotes = {};  // not needed past planning; jobs build their paths again
  const PushPlan& plan = *planned;
  const auto F = static_cast<int64_t>(files.size());
  const auto K = static_cast<int64_t>(plan.toSend.size());
  rep.totalBytes = plan.sendBytes;
  rep.totalFiles = K;
  reportPlan(rep, env.out, plan, F, workers);

  if (o.dryRun) {
    std::string lines;
    for (size_t i : plan.toSend) {
      lines += fmt::format("{} {}\n", remotePath(files[i].rel), files[i].size);
      // Output is flushed once it reaches 65536 bytes, which bounds memory on long lists; the rest
      // goes out after the loop.
      if (lines.size() >= 1 << 16) {
        env.out.out(lines);
        lines.clear();
      }
    }
    env.out.out(lines);
    return {};
  }
  if (K == 0) {
    rep.finish("nothing to send; everything is already on the bridge");
    return {};
  }

  std::unique_ptr<Limiter> limit;
  if (o.limit > 0) limit = std::make_unique<Limiter>(o.limit, env.clock);

  std::vector<const LocalFile*> small;
  // Not const, because pushLarge fills in a missing digest. A file of exactly LargeFile bytes
  // lands here, not in a batch.
  std::vector<LocalFile*> large;
  for (size_t i : plan.toSend) {
    if (files[i].size < lim.LargeFile)
      small.push_back(&files[i]);
    else
      large.push_back(&files[i]);
  }
  auto batches = formBatches(small, lim.BatchBytes, lim.BatchFiles,
                             [](const LocalFile* f) { return f->size; });

  std::vector<Job> jobs;
  jobs.reserve(batches.size() + large.size());
  for (auto& b : batches) {
    jobs.push_back([&, batch = std::move(b)]() -> Status {
      return pushBatch(st, *client, batch, remotePath, limit.get(), rep, env.pause);
    });
  }
  for (LocalFile* f : large) {
    // `f` is copied because the loop variable changes, while the rest is captured by reference and
    // must outlive the pool. The temporary remote path lasts until pushLarge returns, which suits
    // the reference kept there.
    jobs.push_back([&, f]() -> Status {
      return pushLarge(st, *client, *f, remotePath(f->rel), limit.get(), rep, workers, env.pause);
    });
  }
  // Capped at 1048576 before the cast, so a huge worker count cannot overflow int.
  const int poolWorkers = static_cast<int>(std::min<int64_t>(workers, 1 << 20));
  const Status pooled = runPool(st, poolWorkers, jobs, env.pause);

  // The bridge's record of the transfer; its answer and failure change nothing.
  (void)client->json(st, "POST", "/api/upload/done",
                     dumpJson(json{{"bytes", rep.bytes.load()}, {"files", rep.done.load()}}),
                     nullptr);

  if (!pooled) return pooled;
  // Must precede the failure count: a large file interrupted during its parts reports no failure,
  // so the count could be 0 and the success line would follow.
  if (st.stop_requested()) return err(Error::cancelled());
  const int64_t failed = rep.failed.load();
  if (failed > 0) {
    rep.finish(
        fmt::format("sent {} files ({}); {} failed. Run the same command again to send the "
                    "rest.",
                    rep.done.load(), fmtBytes(rep.bytes.load()), failed));
    return errf("transfer finished with {} failed files", failed);
  }
  // The byte total includes parts the bridge already held, so it can exceed what this run sent.
  rep.finish(fmt::format("sent {} files ({}) in {}, every file verified", rep.done.load(),
                         fmtBytes(rep.bytes.load()), fmtDurationRounded(rep.elapsed())));
  return {};
}

Status cmdPush(std::stop_token st, const Args& args) {
  // With a null client, runPush creates one only after the options have parsed, so a usage error
  // comes first.
  PushEnv env{realClock(), processPause(), stdConsole(), nullptr};
  return runPush(st, args, env);
}

}  // namespace qv
