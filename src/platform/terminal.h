#pragma once
// Reading a line from standard input, without echo when it is a terminal.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv {

// Writes `prompt` to standard error and reads one line from standard input,
// without its line end; empty at end of input or on a read failure. On a
// terminal the typed text is not echoed (a secret): the echo goes off before
// the prompt shows, so nothing typed after it is shown, and a line break is
// written to standard error afterwards. When `stop` fires while it waits
// (Ctrl-C at the prompt), the terminal is set back as it was and the result
// is Error::cancelled(); what was typed is dropped.
Result<std::optional<std::string>> readSecretLine(std::string_view prompt, std::stop_token stop);

}  // namespace qv
