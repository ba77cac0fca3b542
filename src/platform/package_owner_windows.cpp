/*
 * Answers nullopt for every path, without reading either argument.
 */
#include "platform/package_owner.h"

namespace qv {

std::optional<std::string> packageOwner(const std::string&, const PackageDatabases&) {
  return std::nullopt;
}

}  // namespace qv
