#pragma once
// A box of one account opened for a run of calls: see BoxFolder.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "devbridge/store/store.h"
#include "platform/fs.h"

namespace devbridge {

// One box of one account, opened once: paths are walked beneath its folder
// (qv::Folder::openFolder), never through a symbolic link or a file where a
// folder is needed, and the last few folders reached are kept open for the
// next file in the same folder. For one thread at a time (a request and the
// writers it makes); a folder kept open is the same folder even if it is
// renamed meanwhile, as a rename between a check and a write by path would
// be too.
class BoxFolder : public std::enable_shared_from_this<BoxFolder> {
 public:
  BoxFolder(Store& store, std::string account, Box box, std::unique_ptr<qv::Folder> root);

  const std::string& account() const { return account_; }
  Box box() const { return box_; }
  // The box's own folder, for listings and walks beneath it.
  qv::Folder& folder() { return *root_; }

  // As Store::stat and Store::locate.
  qv::Result<FileInfo> stat(std::string_view path, bool wantDigest);
  qv::Result<fs::path> locate(std::string_view path);
  // The size of the regular file at path; -1 when there is none.
  int64_t sizeOf(std::string_view path);
  // What a write to path would replace: the size of the regular file there,
  // -1 when there is none. 409 as create when path is a folder or an element
  // on the way is not a real folder. Makes no folder.
  qv::Result<int64_t> probe(std::string_view path);
  // As Store::create. probed: probe has just accepted path, so the check
  // that it is not a folder is not made again.
  qv::Result<std::unique_ptr<FileWriter>> create(std::string_view path, bool probed = false);
  // Puts a sealed file at path (parents created; 409 as create) and records
  // its digest. On success the temp file is gone from s.
  qv::Result<FileInfo> install(std::string_view path, FileWriter::Sealed& s);
  // install when nothing is at path: none (and s untouched) when something
  // is, or when the file system cannot rename without replacing. The rename
  // itself tells that the file is new, with no look of its own and no
  // window for another request to put one there meanwhile.
  qv::Result<std::optional<FileInfo>> installNew(std::string_view path, FileWriter::Sealed& s);

 private:
  qv::Result<std::optional<FileInfo>> put(std::string_view path, FileWriter::Sealed& s,
                                          bool replace);
  // The open folder holding path's last element; an errno value otherwise.
  std::expected<qv::Folder*, int> parentOf(std::string_view path, bool create);
  // parentOf for writing: 409 when an element is not a real folder.
  qv::Result<qv::Folder*> parentForWrite(std::string_view path);
  // The answer to errno value e met on the way to path: 409 when an element
  // is not a real folder.
  qv::Error writeError(std::string_view path, int e) const;
  qv::Result<std::shared_ptr<qv::Folder>> tmpDir();
  qv::Folder* metaDir();  // null when it cannot be had

  Store& store_;
  std::string account_;
  Box box_;
  std::unique_ptr<qv::Folder> root_;
  std::shared_ptr<qv::Folder> tmp_;
  std::unique_ptr<qv::Folder> meta_;
  bool metaTried_ = false;
  struct Kept {
    std::string rel;  // folder path in the box
    std::unique_ptr<qv::Folder> dir;
  };
  static constexpr size_t kKept = 8;
  Kept kept_[kKept];
  size_t nextKept_ = 0;
  // A folder found missing by a lookup that makes none, so that the other
  // paths under it (a plan of new files) need no walk of their own; cleared
  // by a walk that makes folders.
  std::string missing_;
};

}  // namespace devbridge
