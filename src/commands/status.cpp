#include <cstdio>

#include "bridge/client.h"
#include "commands/bridge_summary.h"
#include "commands/commands.h"

namespace qv {

// An interrupt does not cut the status request short: the token goes unused.
Status cmdStatus(std::stop_token, const Args&) {
  auto c = newClient();
  if (!c) return std::unexpected(c.error());
  auto r = (*c)->share(std::stop_token{});
  if (!r) return std::unexpected(r.error());
  printBridge(r->Credential.Label, (*c)->cfg().URL, r->Share);
  std::string line = formatTransferLine(r->Share.Limits);
  std::fwrite(line.data(), 1, line.size(), stdout);
  return {};
}

}  // namespace qv
