#pragma once
// Files that decide where the user's secrets go (the configuration names
// the bridge that receives the token) are trusted only when nobody else can
// have made or changed them, the way an SSH client treats its own
// configuration: the file and its folder belong to this user, nobody else
// may write to either, neither is reached through a link as its last
// element, and the file is a regular file of bounded size, opened without
// blocking (a named pipe planted under its name cannot hang the program).
//
// Refusals are errors whose text names the path, says what is wrong with it
// and how to put it right: "<path>: <what>; <fix>".
#include <cstddef>
#include <optional>
#include <string>

#include "core/error.h"

namespace qv {

// Reads dir + "/" + name whole when the folder and the file pass the checks
// above. nullopt when there is no such folder or file, or when the system
// would not open or read it (callers treat that as no file); an error when a
// check fails. The checks are made on what was opened, not on the names, so
// nothing swapped in between is read.
Result<std::optional<std::string>> readOwnFile(const std::string& dir, const std::string& name,
                                               size_t maxBytes);

// For a folder that is about to receive such a file: refuses a link, a
// non-folder and a folder of another user, and narrows a folder of this
// user's to its owner alone (mode 0700; on Windows an owner-only ACL where
// others may write to it).
Status keepFolderOwn(const std::string& dir);

}  // namespace qv
