// The running program's path, from the kernel's link to it.
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/paths.h"

namespace qv {

Result<std::string> executablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return err(sysError("cannot find the running executable", errno));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace qv
