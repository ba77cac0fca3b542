#pragma once
// Folders reached beneath an open folder without passing through a symbolic
// link or anything else that is not a real folder: what keeps a path from
// the network inside its box, even where a link has been planted in it.
// Where the kernel has openat2 the whole walk is one call
// (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); elsewhere, or where that call is
// refused (a seccomp filter, an old kernel), it goes element by element with
// openat(O_DIRECTORY | O_NOFOLLOW), making missing folders on the way when
// asked to.
#include <expected>
#include <string_view>
#include <utility>

#include "platform/fd.h"

namespace devbridge {

using qv::Fd;

// Opens (O_PATH) the folder rel beneath dir. rel has passed checkPath: no
// empty, "." or ".." element, not absolute. With create, missing folders
// are made (mode 0755). Fails with an errno value: ENOENT (a folder is
// missing and create is off), ENOTDIR (an element is a symbolic link or
// another kind of file), or what the system said.
std::expected<Fd, int> openFolderBeneath(int dir, std::string_view rel, bool create);

// The two ways, each on its own (openFolderBeneath picks): the single call,
// which fails with ENOSYS where the kernel lacks it, and the walk element by
// element.
std::expected<Fd, int> openFolderResolved(int dir, const char* rel);
std::expected<Fd, int> openFolderStepwise(int dir, std::string_view rel, bool create);

}  // namespace devbridge
