#pragma once
// Pull on the transfer core: the comparison of the manifest with the local
// folder (pull_plan.cpp), the batch download of small files (pull_batch.cpp)
// and the ranged download of large ones (pull_large.cpp). cmdPull runs
// runPull on the process's surroundings; tests call runPull with their own.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "bridge/api/records.h"
#include "bridge/client.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/opts.h"
#include "core/pause.h"
#include "engine/limiter.h"
#include "engine/progress.h"
#include "local/local_path.h"
#include "transfer/batch_runner.h"
#include "transfer/env.h"
#include "transfer/job_context.h"

namespace qv {

// The whole command on the transfer core: options, share, manifest,
// comparison, plan, jobs, done report and closing line.
Status runPull(std::stop_token st, const Args& args, TransferEnv& env);

// An entry that is never fetched, and why: 8 bytes, the text made only
// when it is reported (a hostile manifest may refuse millions).
struct Refusal {
  enum class Why : uint8_t { negativeSize, outside, badName, sameLocalFile };
  uint32_t entry;  // position in the manifest
  Why why;
};

// The comparison's outcome. Entries are positions in the manifest, which
// the plan's user keeps.
struct PullPlan {
  int64_t manifestFiles = 0;  // excluded entries included
  int64_t alreadyHere = 0;
  int64_t bytes = 0;              // sum of the sizes to fetch, refused entries included
  std::vector<uint32_t> toFetch;  // manifest order; refused and invalid entries too
  std::vector<Refusal> refused;   // never fetched: reported as failed
  std::vector<uint32_t> small;    // Size < LargeFile
  std::vector<uint32_t> large;    // Size >= LargeFile
};

// Compares each entry with the local folder: excluded (on the full remote
// path) entries are skipped; refused paths, entries with a negative size and
// entries whose local path an earlier entry took already ("./x" after "x")
// are to fetch without looking at the disk; any other entry is already here
// when a regular file of its size is at its local path, reached beneath the
// folder without following a link, and, under checksum, its digest (when the
// manifest gives one) matches.
PullPlan planPull(FileSystem& fs, const Listing& manifest, const LocalPath& local,
                  const std::vector<std::string>& excludes, bool checksum, const Limits& limits);

// The failure a refusal is reported with.
std::string refusalText(const Refusal& r, const Listing& manifest, const LocalPath& local);

// One batch across its attempts: the runner that counts and reports each
// file once, and the lookup from remote path to position in the batch.
struct BatchFiles {
  BatchFiles(const std::vector<Entry>& files, BatchRunner& runner);
  const std::vector<Entry>& batch;
  BatchRunner& runner;
  std::map<std::string_view, size_t> byPath;
};

// Unpacks one batch answer, a zstd-compressed tar stream read from body:
// each requested regular file is written through writeVerified where local
// puts its requested name (beneath the destination folder, through no
// link), and only when its size and digest match; every other entry (not
// requested, a link, a folder, a device) is skipped. Fails on a damaged
// stream, a file that does not verify, a requested file that did not
// arrive, or a local error that every file would meet (a full or read-only
// disk). A local error of one file alone (its name too long, a link or a
// file on its way) fails that file through the runner, and the rest of the
// batch goes on.
Status unpackBatch(const JobContext& ctx, const ByteSource& body, BatchFiles& b,
                   const LocalPath& local);

// Fetches one batch of small files (up to 5 attempts). Each file is written
// through writeVerified and put in place only when its size and digest match
// the manifest; every file of a batch that failed its last attempt is
// reported through rep.fail. Returns the last error.
Status pullBatch(const JobContext& ctx, const std::vector<Entry>& batch, const LocalPath& local);

// Fetches one large file in ranged parts into a part file beside the local
// path that local gives for e.Path (opened beneath the destination folder),
// recording finished parts in the done list so that a later run resumes;
// checks digest and size, sets the time and renames into place. Failures
// other than cancellation are reported through rep.fail with e.Path; when
// parts failed on a local cause (a full disk), the first such cause is told
// with their count.
Status pullLarge(const JobContext& ctx, const LocalPath& local, const Entry& e,
                 const Limits& limits);

}  // namespace qv
