#pragma once
// Options of push, pull and verify.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv {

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
Result<Opts> parseOpts(const std::vector<std::string>& args);

}  // namespace qv
