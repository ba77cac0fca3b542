#pragma once
// Command handlers. Each returns an error value, empty on success; main alone
// prints errors and maps them to exit codes.
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv {

using Args = std::vector<std::string>;

Status cmdStatus();

}  // namespace qv
