#pragma once
// What every job of a transfer works with: the run's stop token, the
// bridge, the reporter, the busy pause, the limiter and the file system,
// and the stream count that sizes the part crews.
#include <cstdint>
#include <stop_token>

#include "bridge/client.h"
#include "core/pause.h"
#include "engine/limiter.h"
#include "engine/progress.h"
#include "local/local_source.h"
#include "platform/fs.h"

namespace qv {

struct JobContext {
  std::stop_token st;
  Client& client;
  Progress& rep;
  Pause& pause;
  FileSystem& fs;
  Limiter* limiter = nullptr;  // none without --limit
  int64_t workers = 1;         // the pool's workers; part crews are half as many
  // Where a push reads its files: beneath the folder it indexed. None:
  // files named on their own only, by their paths, on fs.
  const LocalSource* source = nullptr;

  // Opens a file of the push for reading, as `source` says.
  Result<std::unique_ptr<File>> openLocal(const LocalFile& f) const {
    return source ? source->open(f) : LocalSource(fs).open(f);
  }
};

}  // namespace qv
