// The pull command: the bridge's prepared files to a local folder, on the
// transfer core.
#include "transfer/pull.h"

namespace qv {

Status cmdPull(std::stop_token st, const Args& args) {
  TransferEnv env = processEnv();
  return runPull(st, args, env);
}

}  // namespace qv
