// Placeholder until the verify command lands; it fails loudly rather than pretend.
#include "commands/commands.h"

namespace qv {

Status cmdVerify(std::stop_token, const Args&) { return err("verify: not built yet"); }

}  // namespace qv
