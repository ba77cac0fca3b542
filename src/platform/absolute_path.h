#pragma once
// A local path made absolute against the current folder, the way this
// system does it, in the program's own form: UTF-8, "/" between elements,
// not yet cleaned.
#include <string>

namespace qv {

std::string absoluteLocalPath(const std::string& utf8);

}  // namespace qv
