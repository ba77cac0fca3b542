#pragma once
// The push command's parts: planning (push.cpp, push_plan.cpp), the batch
// upload of small files (push_batch.cpp) and the part-wise upload of large
// files (push_large.cpp). cmdPush runs runPush on the real clock, pause and
// console; tests call runPush with fakes.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/api/records.h"
#include "bridge/client.h"
#include "bridge/pause.h"
#include "commands/commands.h"
#include "core/clock.h"
#include "core/error.h"
#include "engine/console_out.h"
#include "engine/limiter.h"
#include "engine/progress.h"
#include "local/local_file.h"

namespace qv {

// What a push runs on. The pause's clock paces retry back-off and the
// pool's busy pause; `clock` the reporter and the limiter.
struct PushEnv {
  Clock& clock;
  Pause& pause;
  ConsoleOut& out;
  std::shared_ptr<Client> client;  // null: newClient()
};

// cmdPush with its surroundings given.
Status runPush(std::stop_token st, const Args& args, PushEnv& env);

// Local rel to remote path: prefix + "/" + rel, or rel when the prefix is
// empty.
class RemotePath {
 public:
  explicit RemotePath(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string operator()(std::string_view rel) const;
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
};

// The remote prefix of a push: `to` when given, else the last element of the
// absolute folder path (none for a single file); backslashes become "/" and
// leading and trailing "/" are dropped.
std::string remotePrefix(const std::string& to, const std::string& absPath, bool isFolder);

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
// most once in `bytes`/`done`, reports each failed file once through `fail`.
// Returns the last error, or success when the whole batch verified.
Status pushBatch(std::stop_token st, Client& client, const std::vector<const LocalFile*>& files,
                 const RemotePath& remotePath, Limiter* lim, Progress& rep, Pause& pause);

// An upload whose parts do not cover the file exactly would send wrong
// ranges or none at all: such a layout (or an upload id unfit for a request
// path) is an error, which fails the file.
Status checkLayout(const InitResp& r, int64_t size);

// Sends one large file in parts (resuming from the parts the bridge holds)
// and completes it. Reports the file failed at most once, except that an
// interrupt during the parts phase reports nothing. Fills in file.sha when
// it was empty.
Status pushLarge(std::stop_token st, Client& client, LocalFile& file, const std::string& remote,
                 Limiter* lim, Progress& rep, int64_t workers, Pause& pause);

}  // namespace qv
