#include "platform/proxy.h"

namespace qv {

// Proxies on POSIX systems come from the environment alone.
std::string systemProxyFor(const std::string&, std::string_view, std::string_view, long) {
  return "";
}

}  // namespace qv
