/*
 * Copies the path with every "/" turned into "\".
 */
#include "platform/shown_path.h"

#include <algorithm>

namespace qv {

std::string shownPath(std::string_view local) {
  std::string s(local);
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

}  // namespace qv
