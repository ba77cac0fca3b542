// Entry of the quorvel console program: dispatch, exit codes, interruption.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/command_table.h"
#include "app/exit_code.h"
#include "app/usage.h"
#include "build_info.h"
#include "core/quote.h"
#include "platform/console.h"
#include "platform/signals.h"

namespace qv {
namespace {

// Flushes at once, so text written to stdout and stderr in turn leaves in the order of the calls.
void writeOut(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

ExitCode run(const std::vector<std::string>& argv) {
  const size_t argc = argv.size();
  if (argc < 2) {
    writeOut(stdout, usageText());
    return ExitCode::error;
  }
  std::stop_source stop;
  SignalCatcher signals(stop);  // before any other thread starts

  std::string word = argv[1];
  // The check on argc above makes begin() + 2 valid; with the word alone, argc is 2 and the
  // handler gets empty arguments.
  Args rest(argv.begin() + 2, argv.end());

  if (word == "help" || word == "-h" || word == "--help") {
    writeOut(stdout, usageText());
    return ExitCode::ok;
  }
  if (word == "version" || word == "-v" || word == "--version") {
    writeOut(stdout, fmt::format("quorvel {}\n", kVersion));
    return ExitCode::ok;
  }
  const Command* cmd = findCommand(word);
  if (cmd == nullptr) {
    writeOut(stderr, fmt::format("unknown command {}\n\n", goQuote(word)));
    writeOut(stdout, usageText());
    return ExitCode::error;
  }

  Status st = cmd->run(stop.get_token(), rest);
  // Output the handler left in the buffer goes out before the closing message on stderr.
  std::fflush(stdout);
  // The stop state is read after the handler returns, so a signal that came at any time during the
  // run turns a failure into `interrupted`, and the resume hint replaces the error line.
  const ExitCode code = exitCode(st, stop.stop_requested());
  if (code == ExitCode::interrupted)
    writeOut(stderr, "\ninterrupted; run the same command again to resume\n");
  else if (!st)
    writeOut(stderr, errorLine(st.error()));
  return code;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  qv::prepareConsole();
  return static_cast<int>(qv::run(qv::commandArgs(argc, argv)));
}
