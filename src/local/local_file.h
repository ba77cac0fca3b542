#pragma once
// One local regular file as the index lists it.
#include <cstdint>
#include <string>

#include "core/textutil.h"

namespace qv {

// Kept small: an index of a million files holds a million of these.
struct LocalFile {
  // Relative to the indexed folder, elements joined by "/" whatever the
  // system separator; for a single indexed file its base name. Never empty,
  // never begins or ends with "/".
  std::string rel;
  // The path to open the file with.
  std::string abs;
  int64_t size = 0;  // as listed
  SysTime mtime{};   // as listed
  // Empty after indexing; 64 lower-case hex digits of SHA-256 once hashed.
  std::string sha;
};

}  // namespace qv
