/*
 * Hands the path back as an unchanged copy for messages.
 */
#include "platform/shown_path.h"

namespace qv {

std::string shownPath(std::string_view local) {
  return std::string(local);
}

}  // namespace qv
