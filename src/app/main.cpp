// Entry of the quorvel console program: dispatch, exit codes, interruption.
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/usage.h"
#include "build_info.h"
#include "commands/commands.h"
#include "core/quote.h"
#include "platform/signals.h"

namespace qv {
namespace {

enum ExitCode : int { kExitOk = 0, kExitError = 1, kExitFailedFiles = 2, kExitInterrupted = 130 };

using Handler = std::function<Status(std::stop_token, const Args&)>;

struct Command {
  std::string_view word;
  Handler run;
};

void writeOut(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// The one place where command words meet their handlers.
const std::vector<Command>& commandTable() {
  static const std::vector<Command> table = {
      {"login", [](std::stop_token, const Args& a) { return cmdLogin(a); }},
      {"logout", [](std::stop_token, const Args&) { return cmdLogout(); }},
      {"status", [](std::stop_token, const Args&) { return cmdStatus(); }},
      {"push", [](std::stop_token st, const Args& a) { return cmdPush(st, a); }},
      {"pull", [](std::stop_token st, const Args& a) { return cmdPull(st, a); }},
      {"ls", [](std::stop_token, const Args& a) { return cmdLs(a); }},
      {"verify", [](std::stop_token st, const Args& a) { return cmdVerify(st, a); }},
      {"update", [](std::stop_token, const Args&) { return cmdUpdate(); }},
  };
  return table;
}

int run(int argc, char** argv) {
  if (argc < 2) {
    writeOut(stdout, usageText());
    return kExitError;
  }
  std::stop_source stop;
  SignalCatcher signals(stop);  // before any other thread starts

  std::string word = argv[1];
  Args rest(argv + 2, argv + argc);

  if (word == "help" || word == "-h" || word == "--help") {
    writeOut(stdout, usageText());
    return kExitOk;
  }
  if (word == "version" || word == "-v" || word == "--version") {
    writeOut(stdout, fmt::format("quorvel {}\n", kVersion));
    return kExitOk;
  }
  const Command* cmd = nullptr;
  for (const auto& c : commandTable())
    if (c.word == word) cmd = &c;
  if (cmd == nullptr) {
    writeOut(stderr, fmt::format("unknown command {}\n\n", goQuote(word)));
    writeOut(stdout, usageText());
    return kExitError;
  }

  Status st = cmd->run(stop.get_token(), rest);
  std::fflush(stdout);
  if (st) return kExitOk;
  if (stop.stop_requested()) {
    writeOut(stderr, "\ninterrupted; run the same command again to resume\n");
    return kExitInterrupted;
  }
  const std::string& msg = st.error().message();
  writeOut(stderr, fmt::format("error: {}\n", msg));
  return msg.starts_with("transfer finished with") ? kExitFailedFiles : kExitError;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  return qv::run(argc, argv);
}
