#pragma once
// Reading a line from standard input, without echo when it is a terminal.
#include <optional>
#include <string>

namespace qv {

// One line from standard input without its line end; empty at end of input or
// on a read failure. On a terminal the typed text is not echoed (a secret),
// and a line break is written to standard error afterwards.
std::optional<std::string> readSecretLine();

}  // namespace qv
