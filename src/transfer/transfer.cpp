#include "transfer/transfer.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/units.h"
#include "transfer/part_runner.h"

namespace qv {

Status runTransfer(std::stop_token st, const Args& args, TransferEnv& env, Direction& d) {
  Result<Opts> parsed = parseOpts(args);
  if (!parsed) return std::unexpected(parsed.error());
  Run run(st, env, std::move(*parsed));
  if (run.opts.positional.size() != 1) return err(Error::usage(std::string(d.usage())));

  Result<std::shared_ptr<Client>> client = env.makeClient();
  if (!client) return std::unexpected(client.error());
  run.client = std::move(*client);
  Result<ShareResp> sh = run.client->share(st);
  if (!sh) return std::unexpected(sh.error());
  run.share = std::move(sh->Share);
  if (auto no = d.refusal(run.share)) return err(std::move(*no));
  // The bridge's stream cap holds for everything after: the plan line, the
  // pool and the part workers of large files.
  const int64_t streams = run.share.Limits.Streams;
  run.workers = run.opts.workers;
  if (streams > 0 && run.workers > streams) run.workers = streams;

  Progress rep(run.opts.jsonOut, env.clock, env.out);
  run.rep = &rep;
  Result<Planned> planned = d.plan(run);
  if (!planned) return std::unexpected(planned.error());
  rep.setTotals(planned->bytes, planned->files);
  rep.plan(planned->event, planned->line);

  if (run.opts.dryRun) {
    d.list(run);
    return {};
  }
  const Wording w = d.wording();
  // Files that failed in the plan (names that cannot travel) make a run
  // with nothing else to do a failed one, not "nothing to do".
  if (planned->files == 0 && rep.failed() == 0) {
    rep.finish(w.nothing);
    return {};
  }

  std::unique_ptr<Limiter> limit;
  if (run.opts.limit > 0) limit = std::make_unique<Limiter>(run.opts.limit, env.clock);
  if (limit) run.client->limitStallFloor(run.opts.limit, run.workers * partWorkers(run.workers));
  run.limiter = limit.get();

  const std::vector<Job> jobs = d.jobs(run);
  const int poolWorkers = static_cast<int>(std::min<int64_t>(run.workers, 1 << 20));
  const Status pooled = runPool(st, poolWorkers, jobs, env.pause);

  // The bridge's record of the transfer; its answer and failure change nothing.
  (void)run.client->reportDone(st, d.doneRoute(), DoneReq{rep.bytes(), rep.done()});

  if (!pooled) return pooled;
  if (st.stop_requested()) return err(Error::cancelled());
  if (const int64_t failed = rep.failed(); failed > 0) {
    rep.finish(
        fmt::format("{} {} files ({}); {} failed. Run the same command again to {} the rest.",
                    w.verb, rep.done(), fmtBytes(rep.bytes()), failed, w.rest));
    return err(Error::filesFailed(failed));
  }
  rep.finish(fmt::format("{} {} files ({}) in {}, every file verified", w.verb, rep.done(),
                         fmtBytes(rep.bytes()), fmtDurationRounded(rep.elapsed())));
  return {};
}

}  // namespace qv
