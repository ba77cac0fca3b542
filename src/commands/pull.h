#pragma once
// The pull command's pieces: the comparison of the manifest with the local
// folder, the batch download of small files and the ranged download of large
// ones. cmdPull runs them with the process's console, clock and busy pause;
// tests call runPull with their own.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "bridge/client.h"
#include "bridge/pause.h"
#include "bridge/api/records.h"
#include "commands/commands.h"
#include "commands/local_path.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/error.h"
#include "engine/console_out.h"
#include "engine/limiter.h"
#include "engine/progress.h"

namespace qv {

// What a pull run takes from its surroundings.
struct PullEnv {
  Pause& pause;     // the busy pause; its clock times every back-off wait
  Clock& clock;     // progress reporter and limiter
  ConsoleOut& out;  // plan line, dry-run listing, reporter output
  std::function<Result<std::shared_ptr<Client>>()> makeClient = newClient;
};

// The whole command: options, share, manifest, comparison, plan, jobs, done
// report and closing line.
Status runPull(std::stop_token st, const Args& args, PullEnv& env);

// The comparison's outcome.
struct PullPlan {
  int64_t manifestFiles = 0;  // excluded entries included
  int64_t alreadyHere = 0;
  int64_t bytes = 0;           // sum of the sizes to fetch
  std::vector<Entry> toFetch;  // manifest order; refused and invalid entries too
  std::vector<Entry> refused;  // never fetched: reported as failed
  std::vector<Entry> small;    // Size < LargeFile
  std::vector<Entry> large;    // Size >= LargeFile
};

// Compares each entry with the local folder: excluded (on the full remote
// path) entries are skipped; refused paths and entries with a negative size
// are to fetch without looking at the disk; any other entry is already here
// when a regular file of its size is at its local path and, under checksum,
// its digest (when the manifest gives one) matches.
PullPlan planPull(const std::vector<Entry>& manifest, const LocalPath& local,
                  const std::vector<std::string>& excludes, bool checksum, const Limits& limits);

// One batch across its attempts: the lookup from remote path to entry, and
// the paths whose bytes and file are in the progress counters already (a
// file counts once however many attempts write it).
struct BatchFiles {
  explicit BatchFiles(const std::vector<Entry>& files);
  const std::vector<Entry>& batch;
  std::map<std::string_view, const Entry*> byPath;
  std::set<std::string_view> counted;
};

// Unpacks one batch answer, a zstd-compressed tar stream read from body:
// each requested regular file is written through writeVerified where local
// puts its requested name, and only when its size and digest match; every
// other entry (not requested, a link, a folder, a device) is skipped. Fails
// on a damaged stream, a file that does not verify, or a requested file
// that did not arrive.
Status unpackBatch(std::stop_token st, const ByteSource& body, BatchFiles& b,
                   const LocalPath& local, Limiter* lim, Progress& rep);

// Fetches one batch of small files (up to 5 attempts). Each file is written
// through writeVerified and put in place only when its size and digest match
// the manifest; every file of a batch that failed its last attempt is
// reported through rep.fail (not on cancellation). Returns the last error.
Status pullBatch(std::stop_token st, Client& client, const std::vector<Entry>& batch,
                 const LocalPath& local, Limiter* lim, Progress& rep, Pause& pause);

// Fetches one large file in ranged parts into finalPath + ".quorvel-part",
// recording finished parts in the done list so that a later run resumes;
// checks digest and size, sets the time and renames into place. Failures
// other than cancellation are reported through rep.fail with e.Path.
Status pullLarge(std::stop_token st, Client& client, const std::string& finalPath, Limiter* lim,
                 Progress& rep, int64_t workers, const Entry& e, const Limits& limits,
                 Pause& pause);

// The request path of a ranged download of remote path p.
std::string downloadPath(std::string_view p);

}  // namespace qv
