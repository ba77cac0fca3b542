// Placeholder until the push command lands; it fails loudly rather than pretend.
#include "commands/commands.h"

namespace qv {

Status cmdPush(std::stop_token, const Args&) { return err("push: not built yet"); }

}  // namespace qv
