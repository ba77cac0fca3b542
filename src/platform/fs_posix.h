#pragma once
// Pieces of the POSIX file system shared by its files (not for other users:
// they go through FileSystem).
#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/fd.h"
#include "platform/fs.h"

namespace qv::posix {

FileInfo infoOf(const struct stat& st);

// The file behind fd, named path in error texts.
std::unique_ptr<File> makeFileOf(Fd fd, std::string path);
// The folder behind fd (opened for reading or O_PATH), named path.
std::unique_ptr<Folder> makeFolderOf(Fd fd, std::string path);

// open(2) flags of a mode, O_CLOEXEC included.
int openFlags(OpenMode mode);

// Folders beneath a folder are opened with openat2 where the kernel has it,
// else by a walk element by element. On: the walk from now on, as on a
// kernel without openat2 (for tests of that way); off: openat2 is tried
// again.
void forceElementWalk(bool on);

}  // namespace qv::posix
