#pragma once
#include <string>

namespace qv {

// The usage text, byte for byte, with the build's version and default URL.
std::string usageText();

}  // namespace qv
