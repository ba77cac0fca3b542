// What every folder does the same way, whatever its system.
#include <cerrno>

#include "platform/fs.h"

namespace qv {

Result<std::unique_ptr<File>> Folder::openBeneath(const std::string& rel, OpenMode mode) {
  if (mode != OpenMode::read && mode != OpenMode::readNoFollow && mode != OpenMode::readRegular)
    return err(sysError("open " + path() + "/" + rel, EINVAL));
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return open(rel, mode);
  // open() beneath a folder refuses a link as the last element in every
  // mode, and openFolder refuses one anywhere on the way.
  Result<std::unique_ptr<Folder>> dir = openFolder(rel.substr(0, slash), false);
  if (!dir) return std::unexpected(dir.error());
  return (*dir)->open(rel.substr(slash + 1), mode);
}

}  // namespace qv
