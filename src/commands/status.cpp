#include "commands/commands.h"

namespace qv {

Status cmdStatus() { return err("status: not built yet"); }

}  // namespace qv
