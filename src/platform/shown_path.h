#pragma once
// A local path as people on this system write it, for messages: with "\"
// between its elements on Windows, unchanged elsewhere. The program keeps
// and joins local paths with "/" everywhere; remote paths are never shown
// through this.
#include <string>
#include <string_view>

namespace qv {

std::string shownPath(std::string_view local);

}  // namespace qv
