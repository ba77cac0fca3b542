#pragma once
// The commands that ask the bridge and write what they learn: status, ls and
// verify. Each runs on the surroundings it is given (the client factory, the
// console and, for verify, the clock and the file system), the way push and
// pull do; cmdStatus, cmdLs and cmdVerify hand them the process's.
#include <stop_token>

#include "commands/commands.h"
#include "core/error.h"
#include "transfer/env.h"

namespace qv {

// The bridge's summary and transfer limits, on env.out's standard output.
Status runStatus(std::stop_token st, const Args& args, TransferEnv& env);
// A listing of the bridge's box "out", or "in" with --sent or when the
// share cannot download, on env.out's standard output.
Status runLs(std::stop_token st, const Args& args, TransferEnv& env);
// Compares a local folder or file, read through env.fs, with the manifest
// of the bridge; the differences go to env.out's standard output, the count
// to its standard error.
Status runVerify(std::stop_token st, const Args& args, TransferEnv& env);

}  // namespace qv
