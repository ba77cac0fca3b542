// The push command: the local folder to the bridge, on the transfer core.
#include "transfer/push.h"

namespace qv {

Status cmdPush(std::stop_token st, const Args& args) {
  TransferEnv env = processEnv();
  return runPush(st, args, env);
}

}  // namespace qv
