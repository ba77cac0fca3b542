#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "bridge/client.h"
#include "bridge/config.h"
#include "commands/bridge_summary.h"
#include "commands/commands.h"
#include "commands/login_args.h"
#include "core/textutil.h"
#include "platform/console.h"
#include "platform/shown_path.h"
#include "platform/terminal.h"

namespace qv {
namespace {

// First whitespace-separated word of a line read after a prompt; the
// cancellation error when the user interrupts the prompt.
Result<std::string> promptWord(std::stop_token stop, const char* prompt) {
  auto got = readSecretLine(prompt, stop);
  if (!got) return std::unexpected(got.error());
  const std::optional<std::string>& line = *got;
  if (!line) return std::string();
  std::string_view s = trimSpace(*line);
  size_t end = 0;
  while (end < s.size() && s[end] != ' ' && s[end] != '\t' && s[end] != '\v' && s[end] != '\f' &&
         s[end] != '\r' && s[end] != '\n')
    ++end;
  return std::string(s.substr(0, end));
}

}  // namespace

// An interrupt does not cut the login's requests short; it ends only a
// prompt, where the user is the one waited for (with the terminal's echo
// off until then).
Status cmdLogin(std::stop_token stop, const Args& args) {
  Result<Config> cfg = loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  LoginArgs la = parseLoginArgs(args, cfg->URL);
  // A token given on the command line is readable by every user of the
  // machine while the login waits for the bridge: hidden at once.
  for (const std::string& t : la.tokensSeen) hideInCommandLine(t);
  std::string token = la.token;
  if (!la.haveToken) {
    auto typed = promptWord(stop, "token: ");
    if (!typed) return std::unexpected(typed.error());
    token = *typed;
  }
  token = std::string(trimSpace(token));
  std::string passcode;
  if (const char* p = std::getenv("QUORVEL_PASSCODE"); p != nullptr) passcode = p;

  // The same transport as every command, with its 300 s wait for an answer's
  // headers, so that a bridge that never answers does not hang the login.
  std::stop_token never;
  auto attempt = [&](const std::string& pc) {
    Client c(Config{la.url, token, pc});
    return c.share(never);
  };
  auto r = attempt(passcode);
  if (!r && r.error().apiError() != nullptr && r.error().apiError()->Passcode) {
    auto typed = promptWord(stop, "this bridge has a passcode: ");
    if (!typed) return std::unexpected(typed.error());
    passcode = *typed;
    r = attempt(passcode);
  }
  if (!r) return std::unexpected(r.error());
  if (auto s = saveConfig(localFileSystem(), la.url, token, passcode); !s) return s;
  printBridge(stdConsole(), r->Credential.Label, la.url, r->Share);
  std::string tail =
      fmt::format("\ntoken saved in {}. Next: quorvel push <folder>  or  quorvel pull <folder>\n",
                  shownPath(configPath()));
  std::fwrite(tail.data(), 1, tail.size(), stdout);
  return {};
}

// Removes one file: nothing an interrupt could cut short. A file that stays
// is an error: the user asked for the token to go, and it is still there.
Status cmdLogout(std::stop_token, const Args&) {
  const std::string path = configPath();
  if (Status s = localFileSystem().remove(path);
      !s && s.error().sysErrno() != ENOENT && s.error().sysErrno() != ENOTDIR)
    return std::unexpected(s.error().wrap("the token is still saved: "));
  std::fputs("token forgotten\n", stdout);
  return {};
}

}  // namespace qv
