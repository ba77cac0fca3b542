/*
 * Reports that "\" separates folders on this system too.
 */
#include "platform/separators.h"

namespace qv {

bool backslashSeparates() {
  return true;
}

}  // namespace qv
