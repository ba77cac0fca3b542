#pragma once
// What a command of the bridge takes from its surroundings. cmdPush,
// cmdPull, cmdVerify, cmdLs and cmdStatus run on the process's clock, busy
// pause, console and file system and a client made from the configuration;
// tests give their own.
#include <functional>
#include <memory>

#include "bridge/client.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/pause.h"
#include "engine/console_out.h"
#include "platform/fs.h"

namespace qv {

using ClientFactory = std::function<Result<std::shared_ptr<Client>>()>;

struct TransferEnv {
  Clock& clock;     // the progress reporter and the limiter
  Pause& pause;     // the busy pause; its clock times every back-off wait
  ConsoleOut& out;  // every line of the run goes through the reporter to here
  ClientFactory makeClient;
  FileSystem& fs;
};

// A factory that hands out the one client given.
inline ClientFactory fixedClient(std::shared_ptr<Client> c) {
  return [c = std::move(c)]() -> Result<std::shared_ptr<Client>> { return c; };
}

// The real clock, the process's busy pause, console and file system, and
// newClient.
inline TransferEnv processEnv() {
  return TransferEnv{realClock(), processPause(), stdConsole(), newClient, localFileSystem()};
}

}  // namespace qv
