#pragma once
// The one place where command words meet their handlers, with each
// command's line of the usage text.
#include <span>
#include <stop_token>
#include <string_view>

#include "commands/commands.h"

namespace qv {

// Every handler gets the run's stop token; see commands/commands.h.
using Handler = Status (*)(std::stop_token, const Args&);

struct Command {
  std::string_view word;
  Handler run;
  // The usage line: "quorvel <word> <args>" and what it does. A command with
  // no summary has no line of its own.
  std::string_view args;
  std::string_view summary;
};

// In the order of the usage text.
std::span<const Command> commandTable();
// The command named `word`; null when there is none.
const Command* findCommand(std::string_view word);

}  // namespace qv
