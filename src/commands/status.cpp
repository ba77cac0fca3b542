#include <cstdio>

#include "bridge/client.h"
#include "commands/bridge_summary.h"
#include "commands/commands.h"

namespace qv {

Status cmdStatus() {
  auto c = newClient();
  if (!c) return std::unexpected(c.error());
  // Runs on a token that is never cancelled: an interrupt does not cut it short.
  auto r = (*c)->share(std::stop_token{});
  if (!r) return std::unexpected(r.error());
  printBridge(r->Credential.Label, (*c)->cfg().URL, r->Share);
  std::string line = formatTransferLine(r->Share.Limits);
  std::fwrite(line.data(), 1, line.size(), stdout);
  return {};
}

}  // namespace qv
