// Extended attributes of an open file, by Linux's calls (other systems
// name them alike but take other arguments).
#include <sys/xattr.h>

#include <cerrno>

#include "platform/fs_posix.h"

namespace qv::posix {

Result<std::string> fileAttribute(int fd, const std::string& name, const std::string& path) {
  // Most values are small: one call into a buffer on the stack, and a
  // second one for the size only when it is too small.
  char small[256];
  ssize_t n = ::fgetxattr(fd, name.c_str(), small, sizeof small);
  if (n >= 0) return std::string(small, static_cast<size_t>(n));
  std::string out;
  while (errno == ERANGE) {
    n = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (n < 0) break;
    out.resize(static_cast<size_t>(n));
    n = ::fgetxattr(fd, name.c_str(), out.data(), out.size());
    if (n >= 0) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
  }
  return err(sysError("get attribute " + name + " of " + path, errno));
}

Status setFileAttribute(int fd, const std::string& name, std::string_view value,
                        const std::string& path) {
  if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
    return err(sysError("set attribute " + name + " of " + path, errno));
  return {};
}

}  // namespace qv::posix
