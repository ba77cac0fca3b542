/*
 * Builds the usage text as one string: a loop over commandTable() makes the command lines, then
 * one format call sets them between the version and the fixed sections on options, environment and
 * exit codes.
 */
#include "app/usage.h"

#include <fmt/format.h>

#include "app/command_table.h"
#include "build_info.h"

namespace qv {

std::string usageText() {
  std::string commands;
  for (const auto& c : commandTable()) {
    if (c.summary.empty()) continue;
    std::string synopsis = fmt::format("quorvel {}", c.word);
    if (!c.args.empty()) synopsis += fmt::format(" {}", c.args);
    // Pads the synopsis to 38 columns so that the summaries line up: "quorvel ls [path]" has 17
    // characters and gets 21 spaces. A synopsis of 38 or more is not cut, and its summary would
    // follow without a gap.
    commands += fmt::format("  {:<38}{}\n", synopsis, c.summary);
  }
  // The placeholders are filled by position: version, command lines, default URL. A literal brace
  // in this text would have to be doubled.
  return fmt::format(
      "quorvel {}: the data bridge of the Orvandel\n"
      "\n"
      "Usage:\n"
      "{}"
      "  quorvel version\n"
      "\n"
      "Options for push and pull:\n"
      "  --to <path>        push: put the data under this folder on the bridge (default: the "
      "folder's own name)\n"
      "  --from <path>      pull: fetch only this folder from the bridge\n"
      "  --workers <n>      parallel streams (default 6, the bridge caps it)\n"
      "  --limit <rate>     bandwidth cap, e.g. 50M (bytes per second, K/M/G suffix)\n"
      "  --exclude <glob>   skip matching paths (repeatable, e.g. --exclude '*.tmp' --exclude "
      "'.git/*')\n"
      "  --checksum         push: hash every local file first and skip only exact matches "
      "(default: size match is enough)\n"
      "  --dry-run          show what would be transferred, transfer nothing\n"
      "  --json             one JSON line per event, for scripts\n"
      "\n"
      "Environment: QUORVEL_TOKEN (instead of login), QUORVEL_URL (default {}), "
      "QUORVEL_PASSCODE.\n"
      "Exit codes: 0 done, 2 some files failed (run again to resume), 130 interrupted (run again "
      "to resume).\n",
      kVersion, commands, QUORVEL_DEFAULT_URL);
}

}  // namespace qv
