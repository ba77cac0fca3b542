#pragma once
// Where things live on this system.
#include <optional>
#include <string>

#include "core/error.h"

namespace qv {

// The user's configuration folder ($XDG_CONFIG_HOME, else $HOME/.config);
// empty when the system cannot tell.
std::optional<std::string> userConfigDir();
// The user's home folder ($HOME, else the password database); empty when unknown.
std::optional<std::string> userHomeDir();
// Absolute path of the running executable.
Result<std::string> executablePath();

}  // namespace qv
