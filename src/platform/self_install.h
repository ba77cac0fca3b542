#pragma once
// Putting a downloaded build in place of the program's own executable, the
// one step of an update that differs between systems.
//
// POSIX: a running program's file can be replaced by name. The previous
// build is kept as E + ".old" (a hard link of E, a copy where the file
// system has no links), and then one rename puts the new build at E: at
// every moment E is the old build or the new one, whole, whatever kills the
// process in between.
//
// Windows: a running executable can be renamed but not replaced or removed,
// so E goes to E + ".old" first and the new build to E next; when that
// second move fails, E + ".old" goes back to E.
#include <string>

#include "core/error.h"
#include "platform/fs.h"

namespace qv {

// Makes a hard link `to` of the file `from`. Error: "link <from>: <reason>".
using HardLink = Status (*)(const std::string& from, const std::string& to);
Status hardLink(const std::string& from, const std::string& to);

// Puts the file `fresh` (in the executable's folder, so that it moves
// within one file system) at `exe`, keeping the previous executable at
// exe + ".old" (replacing an older one). Failing to keep the previous one
// does not stop the install. On success `fresh` is gone. On failure `exe`
// is the previous executable and `fresh` is removed, except when (Windows)
// neither move back nor forth worked: the error then names where both
// builds are, and `fresh` stays. `link` is for tests of a file system
// without hard links; Windows does not use it.
Status installExecutable(FileSystem& fs, const std::string& fresh, const std::string& exe,
                         HardLink link = hardLink);

// The prefix of the names that downloads take beside `exe` ("E.new-"
// followed by six characters chosen when the file is made).
std::string downloadPrefix(const std::string& exe);

// Removes the downloads that an earlier update of this user left beside
// `exe` (killed, or cut off by a power failure): regular files owned by
// this user named downloadPrefix(exe) and six characters. Anything else,
// another user's file or a link included, is left alone. Errors are
// ignored: a leftover only takes room.
void removeStaleDownloads(FileSystem& fs, const std::string& exe);

}  // namespace qv
