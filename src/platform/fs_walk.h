#pragma once
// Walking a tree beneath an open folder: every entry, depth first, reached
// without passing through a symbolic link.
#include <functional>
#include <string>

#include "core/error.h"
#include "platform/fs.h"

namespace qv {

// Called for each entry with its path relative to the top ("a/b/c") and the
// open folder holding it (for a stat or an open by name). Returning false
// ends the walk there, without error.
using WalkVisit = std::function<bool(const std::string& rel, Folder& parent, const DirEntry& e)>;

// Visits every entry beneath top, a folder before what it holds, in the
// order the listings give. Folders are entered; a symbolic link is visited as
// a link and never followed, whatever it names. The first listing or
// folder open that fails ends the walk with its error (a folder that changed
// under the walk included): what was visited until then stands.
Status walk(Folder& top, const WalkVisit& visit);

}  // namespace qv
