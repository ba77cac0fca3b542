#pragma once
// Push on the transfer core: its plan against the bridge (push_plan.cpp),
// the batch upload of small files (push_batch.cpp) and the part-wise upload
// of large files (push_large.cpp). cmdPush runs runPush on the process's
// surroundings; tests call runPush with their own.
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/api/records.h"
#include "bridge/client.h"
#include "core/error.h"
#include "core/opts.h"
#include "core/pause.h"
#include "engine/limiter.h"
#include "engine/progress.h"
#include "local/local_file.h"
#include "transfer/env.h"
#include "transfer/job_context.h"
#include "transfer/push_paths.h"

namespace qv {

Status runPush(std::stop_token st, const Args& args, TransferEnv& env);

// The plan against the bridge. `toSend` holds positions in the index, in the
// order the answers named them; each file at most once.
struct PushPlan {
  std::vector<size_t> toSend;
  int64_t haveBytes = 0;  // H: local sizes of the files named in "have"
  int64_t sendBytes = 0;  // T
};

// POST /api/plan in chunks of chunkFiles files, in index order. Paths an
// answer names that its request did not carry are ignored, and a file named
// twice counts once. Errors are returned as they are (the caller adds
// "plan: ").
Result<PushPlan> planPush(std::stop_token st, Client& client, const std::vector<LocalFile>& files,
                          const std::vector<std::string>& remotes, size_t chunkFiles = 20000);

// Sends one batch of small files as one zstd tar stream, up to 5 attempts,
// and verifies every file against the bridge's digests. Counts each file at
// most once, reports each failed file once through `fail`. Returns the last
// error, or success when the whole batch verified.
Status pushBatch(const JobContext& ctx, const std::vector<const LocalFile*>& files,
                 const RemotePath& remotePath);

// An upload whose parts do not cover the file exactly would send wrong
// ranges or none at all: such a layout (or an upload id unfit for a request
// path) is an error, which fails the file.
Status checkLayout(const InitResp& r, int64_t size);

// Sends one large file in parts (resuming from the parts the bridge holds)
// and completes it. The file is opened once, and its digest and every part
// are read from that open file. partSize is the share's part size: when
// file.sha is empty, the pass that hashes the file also hashes its parts of
// that size, and when the bridge's layout uses it those digests go with the
// parts; otherwise each part is hashed as it is sent. Reports the file
// failed at most once, except that an interrupt during the hash pass or the
// parts phase reports nothing. Fills in file.sha when it was empty.
Status pushLarge(const JobContext& ctx, LocalFile& file, const std::string& remote,
                 int64_t partSize);

}  // namespace qv
