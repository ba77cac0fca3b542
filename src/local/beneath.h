#pragma once
// Where a pull writes. Every folder and file of a pull is reached beneath
// the open destination folder: no symbolic link on the way is followed and
// nothing climbs out, whatever someone planted in the destination. And every
// temporary file is made afresh (O_EXCL), so that a name planted ahead of
// the pull (a hard or symbolic link to a file elsewhere) is never written
// through.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/fs.h"

namespace qv {

// The longest file name the usual file systems take, in bytes.
inline constexpr size_t kNameMax = 255;

inline constexpr const char* kTmpSuffix = ".quorvel-tmp";

// The open folder of one local file and the file's name in it.
struct Landing {
  Folder* folder = nullptr;       // the root, or `owned`; null before the first landAt
  std::unique_ptr<Folder> owned;  // a folder beneath the root
  std::string dir;                // the folder's path beneath the root ("" for the root)
  std::string name;               // the file's name in the folder
};

// The destination folder dest, made with its missing parents (0755) when
// it is not there, and opened. The user named it: a link in its own path is
// followed; beneath it, none is.
Result<std::unique_ptr<Folder>> openDestination(FileSystem& fs, const std::string& dest);

// Points `at` at the folder of rel ("a/b/c.txt": the folder "a/b") beneath
// root and at rel's last element. The folder `at` already holds is kept when
// it is rel's folder too, so the files of one folder, which follow each
// other in a manifest, cost one open. With create, missing folders are made
// (0755). A symbolic link or a file on the way fails with an error of kind
// local that names it; a missing folder (create off) fails with ENOENT.
Status landAt(Folder& root, std::string_view rel, bool create, Landing& at);

// Why rel beneath root could not be opened when the system said no more
// than "not a directory" or "too many links": the element on the way that
// is a symbolic link ("<path> is a symbolic link; <who> does not follow
// links in its folder", who being "a pull" or "a push"), or a file where a
// folder must be (every element when `folder`, else all but the last).
// The original error when the walk finds nothing wrong (the tree changed
// meanwhile).
Error explainBeneath(Folder& root, std::string_view rel, const Error& e, std::string_view who,
                     bool folder);

// A file made afresh in dir for bytes that will take the name `name` there,
// under tempNameFor(name), with O_EXCL and mode perm (before the umask).
// Whatever holds that name already (the temp file of a run that was killed,
// or a link someone planted) is removed first, never opened: the name is
// known to the next run, which so clears what a killed run left.
struct TempFile {
  std::unique_ptr<File> file;
  std::string name;
};
Result<TempFile> createTempFor(Folder& dir, std::string_view name, int perm);

// Renames the side file `from` to `to` in dir, replacing `to`, when `from`
// still names `mine`: the file just written and verified through its
// descriptor (File::info). In a folder that others can write, someone may
// have put another file under the side file's name while it was written;
// the rename would then put theirs in place under the name of the one that
// verified. Error (kind local): "<dir>/<from> was replaced by another file
// while it was written; nothing was put in place".
Status replaceWritten(Folder& dir, const std::string& from, const std::string& to,
                      const FileInfo& mine);

// "<name>.quorvel-tmp"; for a name too long to take the suffix, "<SHA-256
// of name, 32 hex digits>.quorvel-tmp", the same in every run.
std::string tempNameFor(std::string_view name);

// `name` + suffix when that fits in a file name, else the first 32 hex
// digits of the SHA-256 of name + suffix (distinct names stay distinct).
std::string sideName(std::string_view name, std::string_view suffix, size_t room);

}  // namespace qv
