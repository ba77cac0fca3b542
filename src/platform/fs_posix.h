#pragma once
// Pieces of the POSIX file system shared by its files (not for other users:
// they go through FileSystem).
#include <sys/stat.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/fs.h"

namespace qv::posix {

FileInfo infoOf(const struct stat& st);

// The file behind fd, named path in error texts.
std::unique_ptr<File> makeFileOf(Fd fd, std::string path);
// The file just opened with mode: makeFileOf, after the checks the mode
// makes once the file is open.
Result<std::unique_ptr<File>> openedFile(Fd fd, std::string path, OpenMode mode);
// The folder behind fd (opened for reading or O_PATH), named path.
std::unique_ptr<Folder> makeFolderOf(Fd fd, std::string path);

// open(2) flags of a mode, O_CLOEXEC included.
int openFlags(OpenMode mode);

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
