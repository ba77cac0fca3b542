#pragma once
// A command's words and the options of push, pull and verify.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv {

// The words after the command word, as a handler receives them.
using Args = std::vector<std::string>;

struct Opts {
  std::string to;
  std::string from;
  int64_t workers = 6;
  int64_t limit = 0;
  std::vector<std::string> excludes;
  bool checksum = false;
  bool dryRun = false;
  bool jsonOut = false;
  std::vector<std::string> positional;
};

// Parses the words after the command word. Value options take the next word
// whatever it looks like; there are no "--opt=value" or short forms.
Result<Opts> parseOpts(const Args& args);

}  // namespace qv
