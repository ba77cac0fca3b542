// Linux's file systems hold any name but "/" and NUL and compare names
// byte for byte. (macOS's default APFS folds case: it needs its own.)
#include "platform/local_names.h"

namespace qv {

const char* localNameProblem(std::string_view) {
  return nullptr;
}

bool namesFoldCase() {
  return false;
}

std::string foldCase(std::string_view name) {
  return std::string(name);
}

}  // namespace qv
