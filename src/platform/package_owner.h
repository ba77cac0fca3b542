#pragma once
// Whether a package manager owns an installed copy of the program. Such a
// copy is updated through that manager: replacing it in place would leave
// the manager's records naming a file that is no longer the one it
// installed, and the next package upgrade would overwrite the update.
// Windows has no such database to ask (an installer's copy lives in a
// folder only an administrator may change): there it is never owned.
#include <optional>
#include <string>
#include <vector>

namespace qv {

// Where the package databases are. The defaults are the systems' own; tests
// point them at fixtures.
struct PackageDatabases {
  // Debian's per-package file lists, "<package>.list", one path a line.
  std::string dpkgInfo = "/var/lib/dpkg/info";
  // The folders that may hold an rpm database, in any of its formats.
  std::vector<std::string> rpmDirs = {"/var/lib/rpm", "/usr/lib/sysimage/rpm"};
  // The folders whose programs an rpm database is asked about. An rpm
  // database is not read record by record here: a program in one of these
  // folders whose file name the database holds counts as the package's.
  // The database keeps the bytes of a removed package until they are
  // overwritten, so a copy put there by hand after `rpm -e` may be taken
  // for the package's too; the refusal names the file, and a copy outside
  // these folders is never refused.
  std::vector<std::string> systemBinDirs = {"/usr/bin", "/usr/sbin", "/bin", "/sbin"};
};

// The package manager that owns the file at exe ("dpkg" with the package's
// name, or "rpm"), or none. A dpkg list entry names the file when it is the
// same file (the same device and inode), so that a list that says
// /bin/quorvel names /usr/bin/quorvel where /bin is a link to /usr/bin.
// Unreadable databases count as naming nothing.
std::optional<std::string> packageOwner(const std::string& exe, const PackageDatabases& dbs = {});

}  // namespace qv
