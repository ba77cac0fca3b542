// Pull's direction on the transfer core: fetches the bridge's box "out" into
// a local folder, only what is missing or differs.
#include "transfer/pull.h"
#include "bridge/api/routes.h"

#include <cerrno>

#include <fmt/format.h>

#include "core/quote.h"
#include "core/units.h"
#include "local/write_verified.h"
#include "transfer/transfer.h"

namespace qv {
namespace {

// Holds the state of one pull. plan has to succeed before list or jobs is called, because both
// read the manifest, the plan and the local path it stores.
class Pull final : public Direction {
 public:
  std::string_view usage() const override {
    return "usage: quorvel pull <folder> [--from <path>] [options]";
  }
  std::optional<std::string> refusal(const Share& share) const override {
    if (share.CanDownload) return std::nullopt;
    return "this bridge has nothing to download";
  }
  Result<Planned> plan(Run& run) override;
  void list(Run& run) override;
  std::vector<Job> jobs(Run& run) override;
  api::Route doneRoute() const override { return api::Route::DownloadDone; }
  Wording wording() const override {
    return {"nothing to fetch; everything is already here", "fetched", "fetch"};
  }

 private:
  // Empty until plan knows the destination; jobs dereferences it without a check.
  std::optional<LocalPath> local_;
  Listing manifest_;
  // Holds positions in manifest_, so the manifest must stay unchanged once this is filled.
  PullPlan plan_;
};

Result<Planned> Pull::plan(Run& run) {
  Result<Listing> manifest = run.client->manifest(run.st, "out", run.opts.from);
  if (!manifest) return std::unexpected(manifest.error());
  manifest_ = std::move(*manifest);

  const std::string& dest = run.opts.positional[0];
  // An empty folder name is refused with ENOENT, the error mkdir itself gives for an empty path.
  if (dest.empty()) return err(sysError("mkdir ", ENOENT));
  if (auto s = run.env.fs.makeFolders(dest); !s) return std::unexpected(s.error());

  local_.emplace(dest, run.opts.from);
  plan_ = planPull(run.env.fs, manifest_, *local_, run.opts.excludes, run.opts.checksum,
                   run.share.Limits);
  // Refused entries are included, so the plan can announce more files than the jobs will try.
  // Excluded entries count only in manifestFiles: with 10 files, 2 of them excluded and 5 already
  // here, 3 are to fetch, and the printed numbers need not add up.
  const auto toFetch = static_cast<int64_t>(plan_.toFetch.size());
  Planned p;
  p.files = toFetch;
  p.bytes = plan_.bytes;
  p.event = json{{"event", "plan"},
                 {"files", plan_.manifestFiles},
                 {"already_here", plan_.alreadyHere},
                 {"to_fetch", toFetch},
                 {"bytes", plan_.bytes}};
  p.line = fmt::format("{} files on the bridge; {} already here; {} to fetch ({}); {} streams\n",
                       plan_.manifestFiles, plan_.alreadyHere, toFetch, fmtBytes(plan_.bytes),
                       run.workers);
  return p;
}

// Lists refused entries too, as toFetch holds them. Escaping control characters keeps a name with
// a line break on one line. Output goes out whenever the text reaches 65536 bytes, so a long list
// is never held whole in memory.
void Pull::list(Run& run) {
  std::string chunk;
  for (uint32_t i : plan_.toFetch) {
    chunk += fmt::format("{} {}\n", escapeControls(manifest_.path(i)), manifest_.fileSize(i));
    if (chunk.size() >= 64 * 1024) {
      run.rep->result(chunk);
      chunk.clear();
    }
  }
  run.rep->result(chunk);
}

// Refused entries are reported as failed here, before any job is made.
std::vector<Job> Pull::jobs(Run& run) {
  Progress& rep = *run.rep;
  for (const Refusal& r : plan_.refused)
    rep.fail(manifest_.path(r.entry), Error(refusalText(r, manifest_, *local_)));
  // Jobs hold positions; an entry takes its full form only while its job
  // runs, so that a plan of millions of files stays compact.
  return makeJobs(
      plan_.small, plan_.large, run.share.Limits,
      [this](uint32_t i) { return manifest_.fileSize(i); },
      [&run, this](std::vector<uint32_t> batch) -> Job {
        // The job owns its list of positions but only borrows run and this, which must outlive it.
        return [&run, this, batch = std::move(batch)] {
          std::vector<Entry> entries;
          entries.reserve(batch.size());
          for (uint32_t i : batch) entries.push_back(manifest_.entry(i));
          return pullBatch(run.jobContext(), entries, *local_);
        };
      },
      [&run, this](uint32_t i) -> Job {
        // The position is captured by value, since the parameter is gone by the time the job runs.
        return [&run, this, i] {
          return pullLarge(run.jobContext(), *local_, manifest_.entry(i), run.share.Limits);
        };
      });
}

}  // namespace

// The jobs point into this local object, so they must all have ended when runTransfer returns.
Status runPull(std::stop_token st, const Args& args, TransferEnv& env) {
  Pull pull;
  return runTransfer(st, args, env, pull);
}

}  // namespace qv
