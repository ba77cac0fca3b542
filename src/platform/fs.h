#pragma once
// The file system as the client sees it: one small interface, each
// system's implementation of it (localFileSystem; platform.h tells which
// files) and a wrapper that forwards every call, so that a test overrides
// only the calls it makes fail (a full disk, a write that breaks off)
// without root and without a real device.
//
// Errors are the texts users and tests see: "<operation> <path>: <reason>"
// (core/error.h sysError), with the errno value in Error::sysErrno() for
// callers that must tell a missing file from a failing one. Interrupted
// calls are retried and short writes continued inside the implementation:
// a caller of writeAll or writeAt has written every byte or has an error.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/textutil.h"

namespace qv {

enum class FileType { regular, folder, link, other };

struct FileInfo {
  FileType type = FileType::other;
  int64_t size = 0;
  SysTime mtime{};
  uint64_t links = 0;      // hard links to the file
  bool ownedByMe = false;  // owned by the process's effective user
  // Which file this is: the device (volume) and the file's number on it
  // (inode, or the NTFS file index). Two names or descriptors with the same
  // pair are one file.
  uint64_t device = 0;
  uint64_t fileId = 0;
};

// a and b are the same file (device and number): a name that still holds
// the file a descriptor was opened on, or another file put there since.
inline bool sameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.fileId == b.fileId;
}

// A folder entry as listed: a symbolic link is a link, whatever it names.
// `other` also stands for an entry whose kind could not be learned (it went
// away between the listing and the question).
struct DirEntry {
  std::string name;
  FileType type = FileType::other;
  // Where the listing itself tells a regular file's size and modification
  // time (Windows), `known` is set and a walk needs no stat per file;
  // elsewhere only a stat tells them.
  bool known = false;
  int64_t size = 0;
  SysTime mtime{};
};

enum class OpenMode {
  read,             // read only; follows symbolic links
  readNoFollow,     // read only; a symbolic link as the last element is refused
  readWrite,        // read and write; created when missing, never truncated
  createExclusive,  // read and write; created, and refused when the name exists
  truncate,         // write only; created when missing, emptied when there
  // Read only, for files that must be what the index listed: a symbolic
  // link as the last element is refused, open never blocks (a named pipe or
  // a device opens at once), and anything but a regular file is refused
  // once open: "open <path>: not a regular file".
  readRegular,
};

// An open file. Closed when destroyed (a close error then goes unseen: call
// close() where it matters).
class File {
 public:
  virtual ~File() = default;

  // Sequential read of up to n bytes; 0 at the end of the file.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Positional read of up to n bytes at off; 0 at the end of the file.
  virtual Result<size_t> readAt(char* buf, size_t n, int64_t off) = 0;
  // Sequential write of all n bytes.
  virtual Status writeAll(const char* data, size_t n) = 0;
  // Positional write of all n bytes at off.
  virtual Status writeAt(const char* data, size_t n, int64_t off) = 0;
  virtual Result<FileInfo> info() = 0;
  virtual Status setLength(int64_t n) = 0;
  virtual Status setPermissions(int perm) = 0;
  // The file's bytes and length reach the device.
  virtual Status sync() = 0;
  // Sets access and modification times.
  virtual Status setTimes(SysTime mtime) = 0;
  // Closes now and reports a close error; later calls fail.
  virtual Status close() = 0;
  // The path the file was opened by, for error texts.
  virtual const std::string& path() const = 0;

  // Extended attributes: small named values kept with the file (names in
  // the "user." space). Errors: ENOTSUP or EOPNOTSUPP where the file system
  // keeps none, ENODATA for a name the file does not have;
  // "get attribute <name> of <path>: <reason>" and "set attribute ...".
  virtual Result<std::string> attribute(const std::string& name) = 0;
  virtual Status setAttribute(const std::string& name, std::string_view value) = 0;
};

// An open folder, and what lies beneath it reached without leaving it: no
// name or relative path given to its methods passes through a symbolic link
// or "..". Names are single elements (no "/"); `rel` paths are elements
// joined by "/", none of them empty, "." or "..".
class Folder {
 public:
  virtual ~Folder() = default;

  // The entries but "." and "..", in the order the system gives them.
  virtual Result<std::vector<DirEntry>> list() = 0;
  // The status of an entry; a link is reported as a link.
  virtual Result<FileInfo> stat(const std::string& name) = 0;
  // Opens the folder rel beneath this one; with create, missing folders on
  // the way are made (mode 0755). An element that is a symbolic link or no
  // folder fails with ENOTDIR, a missing one (create off) with ENOENT.
  virtual Result<std::unique_ptr<Folder>> openFolder(const std::string& rel, bool create) = 0;
  // Opens the file `name` in this folder; a symbolic link is refused
  // (ELOOP), and a FIFO is opened without waiting for its other end: check
  // info() where only a regular file will do.
  virtual Result<std::unique_ptr<File>> open(const std::string& name, OpenMode mode,
                                             int perm = 0666) = 0;
  // Opens the file rel ("a/b/c.txt") beneath this folder for reading (mode
  // read, readNoFollow or readRegular; others fail with EINVAL): no element
  // on the way, the last one included, may be a symbolic link (ELOOP or
  // ENOTDIR), and a FIFO is opened without waiting. This way does it as
  // openFolder of rel's folder and open of its name; an implementation may
  // do the same in one step.
  virtual Result<std::unique_ptr<File>> openBeneath(const std::string& rel, OpenMode mode);
  // Renames `from` to `to`, both in this folder, replacing `to` atomically.
  virtual Status replace(const std::string& from, const std::string& to) = 0;
  // Removes the file (not folder) `name`.
  virtual Status remove(const std::string& name) = 0;
  // The path the folder was opened by, for error texts.
  virtual const std::string& path() const = 0;

  // Moves `from` of this folder to `to` in dest, a folder of the same file
  // system and implementation (wrappers are looked through), replacing a
  // file or a symbolic link at `to` atomically (never what a link names).
  // EXDEV when dest is of another implementation or on another device.
  // Error: "rename <from>: <reason>".
  virtual Status moveTo(const std::string& from, Folder& dest, const std::string& to) = 0;
  // As moveTo, but never replaces: EEXIST when `to` exists, told by the move
  // itself, so that nothing put at `to` meanwhile is lost. EINVAL (nothing
  // moved) where the file system cannot move without replacing.
  virtual Status moveNew(const std::string& from, Folder& dest, const std::string& to) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens a file. Every mode but `read` refuses a symbolic link as the last
  // element (O_NOFOLLOW); perm applies when the file is made (before the
  // umask). Error: "open <path>: <reason>".
  virtual Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode,
                                             int perm = 0666) = 0;
  // Makes a new file named `prefix` + six characters chosen to be unique,
  // mode 0600, open for reading and writing; its path() is the name taken.
  virtual Result<std::unique_ptr<File>> createTemp(const std::string& prefix) = 0;
  // Status; a symbolic link as the last element is reported as a link.
  // Error: "stat <path>: <reason>".
  virtual Result<FileInfo> stat(const std::string& path) = 0;
  // Status of what the path names, through symbolic links.
  virtual Result<FileInfo> statFollow(const std::string& path) = 0;
  // The absolute path of what path names, with no symbolic link, "." or
  // ".." left in it. Error: "resolve <path>: <reason>".
  virtual Result<std::string> resolve(const std::string& path) = 0;
  // The entries of a folder (links not followed), as Folder::list.
  // Errors: "open <dir>: ..." or "readdirent <dir>: ...".
  virtual Result<std::vector<DirEntry>> list(const std::string& dir) = 0;
  // Opens a folder by its path for listing and for work beneath it. With
  // followLink false a symbolic link as the last element is refused;
  // earlier elements are followed either way. Error: "open <dir>: ...".
  virtual Result<std::unique_ptr<Folder>> openFolder(const std::string& dir, bool followLink) = 0;
  // Makes one folder (mode perm before the umask); fails with EEXIST when
  // the name is taken by anything. Error: "mkdir <dir>: <reason>".
  virtual Status makeFolder(const std::string& dir, int perm = 0755) = 0;
  // Makes a folder and its missing parents (mode perm before the umask); an
  // existing folder is fine, an existing non-folder on the way fails with
  // ENOTDIR ("mkdir <that path>: Not a directory"). "" is fine.
  virtual Status makeFolders(const std::string& dir, int perm = 0755) = 0;
  // Renames from to to, replacing a file at `to` atomically: a reader sees
  // the old file or the new one, never none. Error: "rename <from>: ...".
  virtual Status replace(const std::string& from, const std::string& to) = 0;
  // Removes a file or a symbolic link (not a folder). Error: "remove <path>: ...".
  virtual Status remove(const std::string& path) = 0;
  // Sets access and modification times of path; a symbolic link itself is
  // changed, not what it names. Error: "set times of <path>: <reason>".
  virtual Status setTimes(const std::string& path, SysTime mtime) = 0;

  // Removes an empty folder. Error: "remove <dir>: <reason>" (ENOTEMPTY
  // while it holds anything).
  virtual Status removeFolder(const std::string& dir) = 0;
};

// The process's file system: the system's own.
FileSystem& localFileSystem();

// Forwards every call to a base file system. Tests derive from it and
// override the calls they fault; the rest behave as the base does. (Default
// arguments belong to the FileSystem declarations: call through a
// FileSystem& to use them.)
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& base) : base_(base) {}
  FileSystem& base() { return base_; }

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode, int perm) override {
    return base_.open(path, mode, perm);
  }
  Result<std::unique_ptr<File>> createTemp(const std::string& prefix) override {
    return base_.createTemp(prefix);
  }
  Result<FileInfo> stat(const std::string& path) override { return base_.stat(path); }
  Result<FileInfo> statFollow(const std::string& path) override { return base_.statFollow(path); }
  Result<std::string> resolve(const std::string& path) override { return base_.resolve(path); }
  Result<std::vector<DirEntry>> list(const std::string& dir) override { return base_.list(dir); }
  Result<std::unique_ptr<Folder>> openFolder(const std::string& dir, bool followLink) override {
    return base_.openFolder(dir, followLink);
  }
  Status makeFolder(const std::string& dir, int perm) override {
    return base_.makeFolder(dir, perm);
  }
  Status makeFolders(const std::string& dir, int perm) override {
    return base_.makeFolders(dir, perm);
  }
  Status replace(const std::string& from, const std::string& to) override {
    return base_.replace(from, to);
  }
  Status remove(const std::string& path) override { return base_.remove(path); }
  Status setTimes(const std::string& path, SysTime mtime) override {
    return base_.setTimes(path, mtime);
  }
  Status removeFolder(const std::string& dir) override { return base_.removeFolder(dir); }

 private:
  FileSystem& base_;
};

// Forwards every call to a base file, for a wrapper's files.
class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> base) : base_(std::move(base)) {}
  File& base() { return *base_; }

  Result<size_t> read(char* buf, size_t n) override { return base_->read(buf, n); }
  Result<size_t> readAt(char* buf, size_t n, int64_t off) override {
    return base_->readAt(buf, n, off);
  }
  Status writeAll(const char* data, size_t n) override { return base_->writeAll(data, n); }
  Status writeAt(const char* data, size_t n, int64_t off) override {
    return base_->writeAt(data, n, off);
  }
  Result<FileInfo> info() override { return base_->info(); }
  Status setLength(int64_t n) override { return base_->setLength(n); }
  Status setPermissions(int perm) override { return base_->setPermissions(perm); }
  Status sync() override { return base_->sync(); }
  Status setTimes(SysTime mtime) override { return base_->setTimes(mtime); }
  Status close() override { return base_->close(); }
  const std::string& path() const override { return base_->path(); }
  Result<std::string> attribute(const std::string& name) override { return base_->attribute(name); }
  Status setAttribute(const std::string& name, std::string_view value) override {
    return base_->setAttribute(name, value);
  }

 private:
  std::unique_ptr<File> base_;
};

// Forwards every call to a base folder, for a wrapper's folders; but for
// openBeneath, which goes through the wrapper's own openFolder and open, so
// that what a wrapper does to those reaches it too.
class FolderWrapper : public Folder {
 public:
  explicit FolderWrapper(std::unique_ptr<Folder> base) : base_(std::move(base)) {}
  Folder& base() { return *base_; }

  Result<std::vector<DirEntry>> list() override { return base_->list(); }
  Result<FileInfo> stat(const std::string& name) override { return base_->stat(name); }
  Result<std::unique_ptr<Folder>> openFolder(const std::string& rel, bool create) override {
    return base_->openFolder(rel, create);
  }
  Result<std::unique_ptr<File>> open(const std::string& name, OpenMode mode, int perm) override {
    return base_->open(name, mode, perm);
  }
  Status replace(const std::string& from, const std::string& to) override {
    return base_->replace(from, to);
  }
  Status remove(const std::string& name) override { return base_->remove(name); }
  const std::string& path() const override { return base_->path(); }
  Status moveTo(const std::string& from, Folder& dest, const std::string& to) override {
    return base_->moveTo(from, dest, to);
  }
  Status moveNew(const std::string& from, Folder& dest, const std::string& to) override {
    return base_->moveNew(from, dest, to);
  }

 private:
  std::unique_ptr<Folder> base_;
};

// The folder of implementation Impl behind f, looking through wrappers;
// null when there is none (a folder of another implementation).
template <class Impl>
Impl* innermost(Folder& f) {
  Folder* at = &f;
  for (;;) {
    if (auto* p = dynamic_cast<Impl*>(at)) return p;
    auto* w = dynamic_cast<FolderWrapper*>(at);
    if (!w) return nullptr;
    at = &w->base();
  }
}

}  // namespace qv
