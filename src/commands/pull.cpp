// Placeholder until the pull command lands; it fails loudly rather than pretend.
#include "commands/commands.h"

namespace qv {

Status cmdPull(std::stop_token, const Args&) { return err("pull: not built yet"); }

}  // namespace qv
