#include "bridge/client.h"
#include "commands/bridge_commands.h"
#include "commands/bridge_summary.h"

namespace qv {

// An interrupt does not cut the status request short: the token goes unused.
Status runStatus(std::stop_token, const Args&, TransferEnv& env) {
  auto c = env.makeClient();
  if (!c) return std::unexpected(c.error());
  auto r = (*c)->share(std::stop_token{});
  if (!r) return std::unexpected(r.error());
  printBridge(env.out, r->Credential.Label, (*c)->cfg().URL, r->Share);
  env.out.out(formatTransferLine(r->Share.Limits));
  return {};
}

Status cmdStatus(std::stop_token st, const Args& args) {
  TransferEnv env = processEnv();
  return runStatus(st, args, env);
}

}  // namespace qv
