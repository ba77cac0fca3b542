#pragma once
// Where a push and a verify read their files. The files of an indexed folder
// are opened beneath that folder, opened once for the index, and never by
// their full paths: a folder on the way that someone swaps for a symbolic
// link after the listing (to another user's ~/.ssh, say) is refused, not
// followed, and so is a file swapped for a link. A file named on its own is
// opened by its path, as the user gave it.
#include <memory>
#include <string>

#include "core/error.h"
#include "local/local_file.h"
#include "platform/fs.h"

namespace qv {

class LocalSource {
 public:
  // Opens records set whole (a file named on its own) by their paths; a
  // record that lies beneath a folder fails to open.
  explicit LocalSource(FileSystem& fs) : fs_(&fs) {}
  // Opens records beneath root, the folder they were indexed from.
  LocalSource(FileSystem& fs, std::shared_ptr<Folder> root) : fs_(&fs), root_(std::move(root)) {}

  // Opens f for reading, a regular file only (OpenMode::readRegular). A
  // link on the way, or a file where a folder was, fails with an error of
  // kind local that names it; other errors are the file system's.
  Result<std::unique_ptr<File>> open(const LocalFile& f) const;

  FileSystem& fs() const { return *fs_; }

 private:
  FileSystem* fs_;
  std::shared_ptr<Folder> root_;  // null: records set whole only
};

}  // namespace qv
