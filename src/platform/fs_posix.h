#pragma once
// Pieces of the POSIX file system shared by its files (not for other users:
// they go through FileSystem). fs_posix.cpp uses POSIX calls only; the
// folders (makeFolderOf, fs_folder_linux.cpp) and the attributes are each
// system's own.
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

// The descriptor of a file made by makeFileOf (this file system's own);
// -1 for any other File, a wrapper's included.
int fdOf(File& f);

// open(2) flags of a mode, O_CLOEXEC included.
int openFlags(OpenMode mode);

// The extended attribute name of the open file fd, and setting it (the
// system's own calls: Linux's, fs_attributes_linux.cpp), named path in
// error texts.
Result<std::string> fileAttribute(int fd, const std::string& name, const std::string& path);
Status setFileAttribute(int fd, const std::string& name, std::string_view value,
                        const std::string& path);

}  // namespace qv::posix
