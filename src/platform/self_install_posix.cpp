#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/self_install.h"

namespace qv {
namespace {

// Copies the file `from` to `to` by way of a fresh name beside `to`, so
// that `to` is never half written and nothing planted at it is written
// through.
Status copyFile(FileSystem& fs, const std::string& from, const std::string& to) {
  auto in = fs.open(from, OpenMode::read);
  if (!in) return std::unexpected(in.error());
  auto out = fs.createTemp(to + "-");
  if (!out) return std::unexpected(out.error());
  const std::string tmp = (*out)->path();
  auto copy = [&]() -> Status {
    char buf[1 << 16];
    for (;;) {
      auto n = (*in)->read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      if (auto s = (*out)->writeAll(buf, *n); !s) return s;
    }
    if (auto s = (*out)->setPermissions(0755); !s) return s;
    if (auto s = (*out)->close(); !s) return s;
    return fs.replace(tmp, to);
  };
  Status s = copy();
  if (!s) (void)fs.remove(tmp);
  return s;
}

}  // namespace

Status hardLink(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return err(sysError("link " + from, errno));
  return {};
}

Status installExecutable(FileSystem& fs, const std::string& fresh, const std::string& exe,
                         HardLink link) {
  // The previous build stays reachable under E.old without E ever leaving
  // its name: a second name for the same file, or a copy of it. Neither
  // failing stops the install (there is then no E.old to go back to).
  const std::string old = exe + ".old";
  (void)fs.remove(old);  // a link cannot take a name that is in use
  if (!link(exe, old)) (void)copyFile(fs, exe, old);
  // One rename: E is the previous build until it is the new one.
  if (auto s = fs.replace(fresh, exe); !s) {
    (void)fs.remove(fresh);
    return s;
  }
  return {};
}

}  // namespace qv
