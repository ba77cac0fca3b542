#include "app/usage.h"

#include <fmt/format.h>

#include "build_info.h"

namespace qv {

std::string usageText() {
  return fmt::format(
      "quorvel {}: the data bridge of the Orvandel\n"
      "\n"
      "Usage:\n"
      "  quorvel login <token>                 remember your bridge token (asks for the passcode "
      "if the bridge has one)\n"
      "  quorvel push <folder|file> [options]  send data over the bridge\n"
      "  quorvel pull <folder> [options]       fetch the data prepared for you into <folder>\n"
      "  quorvel ls [path]                     list what is on the bridge\n"
      "  quorvel status                        what the bridge allows and how much is used\n"
      "  quorvel verify <folder>               compare a local folder with the bridge, byte for "
      "byte\n"
      "  quorvel update                        install the newest version\n"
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
      kVersion, QUORVEL_DEFAULT_URL);
}

}  // namespace qv
