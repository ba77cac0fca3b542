#pragma once
// Names that arrive from the network. A box path is "/"-separated and
// relative; every element must be a plain name. Anything else is refused
// before it comes near the file system, so nothing is ever written outside
// the data folder.
#include <string>
#include <string_view>

#include "core/error.h"

namespace devbridge {

// A file path: non-empty; no empty, "." or ".." element; no leading "/";
// no backslash, NUL or other control byte; no drive name ("C:"); elements of
// at most 255 bytes. The error text says what is wrong.
qv::Status checkPath(std::string_view p);

// A folder given as a query value: leading and trailing "/" are dropped (the
// client passes its --from value unchanged); empty means the top of the box.
// The rest must pass checkPath.
qv::Result<std::string> folderParam(std::string_view p);

// True when p lies in folder (or folder is empty): p == folder or p begins
// with folder + "/".
bool underFolder(std::string_view p, std::string_view folder);

}  // namespace devbridge
