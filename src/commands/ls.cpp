#include <fmt/format.h>

#include "bridge/client.h"
#include "commands/bridge_commands.h"
#include "core/quote.h"
#include "core/units.h"

namespace qv {

std::string formatListing(const Listing& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The bridge's names reach the terminal with their control characters
    // escaped.
    if (entries.dir(i))
      out += fmt::format("{:>12}  {}/\n", "", escapeControls(entries.path(i)));
    else
      out += fmt::format("{:>12}  {}\n", fmtBytes(entries.fileSize(i)),
                         escapeControls(entries.path(i)));
  }
  if (entries.empty()) out += "(empty)\n";
  return out;
}

// An interrupt does not cut a listing's requests short: the token goes unused.
Status runLs(std::stop_token, const Args& args, TransferEnv& env) {
  auto c = env.makeClient();
  if (!c) return std::unexpected(c.error());
  bool sent = false;
  std::string path;
  for (const auto& a : args) {
    if (a == "--sent")
      sent = true;
    else
      path = a;
  }
  std::stop_token never;
  auto sh = (*c)->share(never);
  if (!sh) return std::unexpected(sh.error());
  bool in = sent || !sh->Share.CanDownload;
  auto listed = (*c)->list(never, path, in);
  if (!listed) return std::unexpected(listed.error());
  env.out.out(formatListing(*listed));
  return {};
}

Status cmdLs(std::stop_token st, const Args& args) {
  TransferEnv env = processEnv();
  return runLs(st, args, env);
}

}  // namespace qv
