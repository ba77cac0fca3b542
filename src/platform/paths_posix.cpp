#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/paths.h"

namespace qv {

std::optional<std::string> userConfigDir() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  // A relative value is invalid by the base-directory rules and is ignored.
  if (x != nullptr && x[0] == '/') return std::string(x);
  const char* h = std::getenv("HOME");
  if (h != nullptr && h[0] != '\0') return std::string(h) + "/.config";
  return std::nullopt;
}

std::optional<std::string> userHomeDir() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && h[0] != '\0') return std::string(h);
    // A static build asks HOME only: getpwuid in a static glibc loads the
    // host's NSS modules, built for another glibc, which can crash it.
#ifndef QUORVEL_STATIC_BUILD
  if (passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0])
    return std::string(pw->pw_dir);
#endif
  return std::nullopt;
}

}  // namespace qv
