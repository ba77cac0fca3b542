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
#include "platform/terminal.h"

namespace qv {
namespace {

// First whitespace-separated word of a line read after a prompt.
std::string promptWord(const char* prompt) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  auto line = readSecretLine();
  if (!line) return "";
  std::string_view s = trimSpace(*line);
  size_t end = 0;
  while (end < s.size() && s[end] != ' ' && s[end] != '\t' && s[end] != '\v' && s[end] != '\f' &&
         s[end] != '\r' && s[end] != '\n')
    ++end;
  return std::string(s.substr(0, end));
}

}  // namespace

// An interrupt does not cut the login's requests short: the token goes unused.
Status cmdLogin(std::stop_token, const Args& args) {
  Result<Config> cfg = loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  LoginArgs la = parseLoginArgs(args, cfg->URL);
  std::string token = la.token;
  if (!la.haveToken) token = promptWord("token: ");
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
    passcode = promptWord("this bridge has a passcode: ");
    r = attempt(passcode);
  }
  if (!r) return std::unexpected(r.error());
  if (auto s = saveConfig(localFileSystem(), la.url, token, passcode); !s) return s;
  printBridge(r->Credential.Label, la.url, r->Share);
  std::string tail =
      fmt::format("\ntoken saved in {}. Next: quorvel push <folder>  or  quorvel pull <folder>\n",
                  configPath());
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
