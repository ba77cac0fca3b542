// Push's direction on the transfer core: index the local side, plan against
// the bridge, send what it lacks as batches of small files and parts of
// large ones.
#include "transfer/push.h"
#include "bridge/api/routes.h"

#include <fmt/format.h>

#include "core/textutil.h"
#include "core/units.h"
#include "local/hash.h"
#include "local/index.h"
#include "transfer/transfer.h"

namespace qv {
namespace {

constexpr int kHashWorkers = 8;

class Push final : public Direction {
 public:
  std::string_view usage() const override {
    return "usage: quorvel push <folder or file> [--to <path>] [options]";
  }
  std::optional<std::string> refusal(const Share& share) const override {
    if (share.CanUpload) return std::nullopt;
    return "this bridge does not receive files";
  }
  Result<Planned> plan(Run& run) override;
  void list(Run& run) override;
  std::vector<Job> jobs(Run& run) override;
  api::Route doneRoute() const override { return api::Route::UploadDone; }
  Wording wording() const override {
    return {"nothing to send; everything is already on the bridge", "sent", "send"};
  }

 private:
  std::vector<LocalFile> files_;
  std::optional<LocalSource> source_;  // every file is read through it
  std::optional<RemotePath> remotePath_;
  PushPlan plan_;

  // Drops the files whose remote path (remotes, beside files_) cannot
  // travel, reporting each; returns how many.
  int64_t leaveOutUnsendable(Progress& rep, std::vector<std::string>& remotes);
};

Result<Planned> Push::plan(Run& run) {
  Progress& rep = *run.rep;
  const std::string root = absolutePath(run.opts.positional[0]);
  auto indexed = indexTree(run.env.fs, run.st, root, run.opts.excludes, rep);
  if (!indexed) return std::unexpected(indexed.error());
  files_ = std::move(indexed->files);
  source_.emplace(std::move(indexed->source));
  if (files_.empty()) return err("nothing to send");

  Result<FileInfo> at = run.env.fs.statFollow(root);
  const bool isFolder = at && at->type == FileType::folder;
  remotePath_.emplace(remotePrefix(run.opts.to, root, isFolder));

  if (run.opts.checksum) {
    rep.note("hashing local files");
    hashAll(*source_, run.st, files_, kHashWorkers);
    if (run.st.stop_requested()) return err(Error::cancelled());
  }

  const auto F = static_cast<int64_t>(files_.size());
  std::vector<std::string> remotes;
  remotes.reserve(files_.size());
  for (const auto& f : files_) remotes.push_back((*remotePath_)(f.rel));
  const int64_t unsendable = leaveOutUnsendable(rep, remotes);
  auto planned = planPush(run.st, *run.client, files_, remotes);
  if (!planned) return std::unexpected(planned.error().wrap("plan: "));
  plan_ = std::move(*planned);

  const auto K = static_cast<int64_t>(plan_.toSend.size());
  const int64_t A = F - K - unsendable;
  Planned p;
  p.files = K;
  p.bytes = plan_.sendBytes;
  p.event = json{{"event", "plan"},
                 {"files", F},
                 {"already_there", A},
                 {"to_send", K},
                 {"bytes", plan_.sendBytes}};
  p.line = fmt::format(
      "\r\033[K{} files indexed; {} already on the bridge ({}); {} to send ({}); {} streams\n", F,
      A, fmtBytes(plan_.haveBytes), K, fmtBytes(plan_.sendBytes), run.workers);
  return p;
}

// A remote path must travel as JSON text as it is. A name that is not
// UTF-8 would arrive altered (the encoder replaces what it cannot carry),
// the bridge's answer would then name a path that was never asked about,
// and the file would pass for one the bridge has. Such files fail here, one
// line each, and stay out of the plan.
int64_t Push::leaveOutUnsendable(Progress& rep, std::vector<std::string>& remotes) {
  size_t kept = 0;
  for (size_t i = 0; i < files_.size(); ++i) {
    if (!isValidUtf8(remotes[i])) {
      rep.fail(files_[i].abs(),
               Error("the name is not valid UTF-8, so it cannot be sent as it is"));
      continue;
    }
    if (kept != i) {
      files_[kept] = std::move(files_[i]);
      remotes[kept] = std::move(remotes[i]);
    }
    ++kept;
  }
  const auto n = static_cast<int64_t>(files_.size() - kept);
  files_.resize(kept);
  remotes.resize(kept);
  return n;
}

void Push::list(Run& run) {
  std::string lines;
  for (size_t i : plan_.toSend) {
    lines += fmt::format("{} {}\n", (*remotePath_)(files_[i].rel), files_[i].size);
    if (lines.size() >= 1 << 16) {
      run.rep->result(lines);
      lines.clear();
    }
  }
  run.rep->result(lines);
}

std::vector<Job> Push::jobs(Run& run) {
  const Limits& limits = run.share.Limits;
  std::vector<const LocalFile*> small;
  std::vector<LocalFile*> large;
  for (size_t i : plan_.toSend) {
    if (files_[i].size < limits.LargeFile)
      small.push_back(&files_[i]);
    else
      large.push_back(&files_[i]);
  }
  return makeJobs(
      small, large, limits, [](const LocalFile* f) { return f->size; },
      [&run, this](std::vector<const LocalFile*> batch) -> Job {
        return [&run, this, batch = std::move(batch)] {
          JobContext ctx = run.jobContext();
          ctx.source = &*source_;
          return pushBatch(ctx, batch, *remotePath_);
        };
      },
      // The hash pass runs inside the job, on its pool worker, so that
      // other workers go on sending while one file is being hashed.
      [&run, this](LocalFile* f) -> Job {
        return [&run, this, f] {
          JobContext ctx = run.jobContext();
          ctx.source = &*source_;
          return pushLarge(ctx, *f, (*remotePath_)(f->rel), run.share.Limits.PartSize);
        };
      });
}

}  // namespace

Status runPush(std::stop_token st, const Args& args, TransferEnv& env) {
  Push push;
  return runTransfer(st, args, env, push);
}

}  // namespace qv
