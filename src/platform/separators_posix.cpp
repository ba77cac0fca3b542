/*
 * Reports that "\" does not separate folders on this system.
 */
#include "platform/separators.h"

namespace qv {

bool backslashSeparates() {
  return false;
}

}  // namespace qv
