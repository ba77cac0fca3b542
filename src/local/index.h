#pragma once
// The list of local files a push or a verify starts from: a folder walked in
// parallel, or a single file, less what the exclusion patterns name.
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "engine/progress.h"
#include "local/local_file.h"
#include "local/local_source.h"
#include "platform/fs.h"

namespace qv {

// Indexes root on fs (callers pass an absolute path).
//
// - root cannot be examined (status followed through links): that error.
// - root is not a folder: one record, rel = its base name, abs() = root as
//   given, or the file it names when root is a symbolic link; no exclusion
//   test applies. Anything but a regular file (a named pipe, a device) is
//   refused with "<root>: not a regular file".
// - root is a folder: every regular file below it not excluded, sorted by
//   rel in byte order. Symbolic links are never followed nor listed, other
//   non-regular entries are skipped, entries whose status cannot be read are
//   skipped silently. A folder that cannot be read brings the warning
//   "cannot read <folder>: <error>" through the reporter, and the walk goes
//   on elsewhere. Every 1000th file brings the note "indexing: <n> files".
// - the token is cancelled: every walk stops at its next entry and the
//   cancellation error is returned.
//
// Folders are read by up to 16 walkers at a time, each folder by one of them.
// The walk begins with one walker and adds more while folders wait behind
// walkers that finish none for a few milliseconds (a slow or stuck folder
// then delays only its own subtree), or once it has gone on for long.
Result<std::vector<LocalFile>> index(FileSystem& fs, std::stop_token st, const std::string& root,
                                     const std::vector<std::string>& excludes, Progress& rep);

// An index and the way to open its files: beneath the root folder as the
// walk opened it, or (a single file) by the file's path.
struct LocalTree {
  std::vector<LocalFile> files;
  LocalSource source;
};

// As index, with the root kept open to read the files from. Push and verify
// read through `source`, so that no file is reached by a path that someone
// may have bent through a link since the walk.
Result<LocalTree> indexTree(FileSystem& fs, std::stop_token st, const std::string& root,
                            const std::vector<std::string>& excludes, Progress& rep);

// The lexically cleaned form of a "/"-separated path: repeated separators
// collapsed, "." elements removed, ".." applied to the element before it
// (dropped at the root), no trailing separator; "" becomes ".".
std::string cleanPath(std::string_view p);

}  // namespace qv
