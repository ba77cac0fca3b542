#pragma once
// The Linux way of opening beneath a folder (openat2), named on its own for
// the tests of both of its ways (not for other users: they go through
// Folder).
#include <expected>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/fs_posix.h"

namespace qv::posix {

// Opening (O_PATH) the folder rel beneath dir, as Folder::openFolder does:
// openFolderBeneath takes the single openat2 call where the kernel has it
// and otherwise walks element by element; the two ways are named on their
// own for tests, since a machine runs only one of them through the folder.
// The errno value on failure (a link or a file on the way is ENOTDIR, or
// ELOOP from openFolderResolved; openFolderResolved is ENOSYS where the
// kernel lacks the call).
std::expected<Fd, int> openFolderBeneath(int dir, const std::string& rel, bool create);
std::expected<Fd, int> openFolderResolved(int dir, const std::string& rel);
std::expected<Fd, int> openFolderStepwise(int dir, std::string_view rel, bool create);

// Folders beneath a folder are opened with openat2 where the kernel has it,
// else by a walk element by element. On: the walk from now on, as on a
// kernel without openat2 (for tests of that way); off: openat2 is tried
// again.
void forceElementWalk(bool on);

}  // namespace qv::posix
