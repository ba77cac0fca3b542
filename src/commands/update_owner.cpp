/*
 * Turns the package databases' answer for one path into a refusal: an empty exe becomes the
 * running executable's path first, and failing to find that path is itself an error, never
 * "unowned".
 */
#include "commands/update_owner.h"

#include <fmt/format.h>

#include "platform/paths.h"

namespace qv {

Status refuseManagedCopy(const std::string& exe, const PackageDatabases& dbs) {
  std::string path = exe;
  if (path.empty()) {
    auto running = executablePath();
    if (!running) return std::unexpected(running.error());
    path = *running;
  }
  auto owner = packageOwner(path, dbs);
  if (!owner) return {};
  return errf(
      "{} was installed by {}: update it through the package manager (apt-get, dnf, zypper), "
      "which keeps its records true; nothing was changed",
      path, *owner);
}

}  // namespace qv
