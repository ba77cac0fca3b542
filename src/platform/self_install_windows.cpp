#include "platform/self_install.h"

#include "platform/shown_path.h"

namespace qv {

// Windows keeps a running executable's name from being taken over, so
// there is no use for a second name of it: the install moves it aside.
Status hardLink(const std::string& from, const std::string&) {
  return errf("link {}: not used on this system", from);
}

Status installExecutable(FileSystem& fs, const std::string& fresh, const std::string& exe,
                         HardLink) {
  const std::string old = exe + ".old";
  // A running executable can be renamed, not replaced: out of the way first
  // (this may fail; the next move decides).
  const bool movedAside = static_cast<bool>(fs.replace(exe, old));
  if (auto s = fs.replace(fresh, exe); !s) {
    // The install must not stay without an executable: the previous one
    // goes back to its place.
    if (movedAside) {
      if (auto back = fs.replace(old, exe); !back)
        return errf(
            "{}; putting the previous executable back failed too ({}): it is at {} and "
            "the new build at {}",
            s.error().message(), back.error().message(), shownPath(old), shownPath(fresh));
    }
    (void)fs.remove(fresh);
    return s;
  }
  return {};
}

}  // namespace qv
