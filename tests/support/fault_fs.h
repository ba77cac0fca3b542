#pragma once
// A file system for fault tests: the real one underneath, with chosen calls
// made to fail as a full disk, a failing device or a refusing system would,
// with the error texts the real implementation gives. Everything not
// faulted goes through to the base.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace qvtest {

// The calls a FaultFs can fail. File calls (read .. fileClose) apply to
// files opened through it; folder calls (list, folderStat) to folders it
// opened. open, openFolder, replace and remove apply to both ways, by path
// or beneath a folder it opened (the path is then the folder's path, "/"
// and the name).
enum class FsCall {
  open,
  createTemp,
  stat,
  openFolder,
  makeFolder,
  makeFolders,
  replace,
  remove,
  setTimes,
  read,
  write,
  setLength,
  setPermissions,
  sync,
  fileSetTimes,
  fileClose,
  list,
  folderStat,
};

class FaultFs : public qv::FileSystemWrapper {
 public:
  explicit FaultFs(qv::FileSystem& base = qv::localFileSystem()) : FileSystemWrapper(base) {}

  // Calls of kind `call` on a path containing `pathPart` ("" for any) fail
  // with errno e, after the first `skip` of them have gone through.
  void fail(FsCall call, int e, std::string pathPart = "", int skip = 0);
  // A disk with room for `bytes` more bytes: writes (sequential and
  // positional) to paths containing `pathPart` count against it, and the
  // write that does not fit writes what fits and fails with ENOSPC, as a
  // full disk does.
  void fullAfter(int64_t bytes, std::string pathPart = "");
  // Faults of kind `call` that have fired so far.
  int fired(FsCall call) const;
  // Bytes read so far (sequential and positional reads) from files opened
  // through it whose path contains `pathPart`.
  int64_t bytesRead(const std::string& pathPart) const;

  // The check every faultable call makes: the errno value to fail with, or 0.
  int fault(FsCall call, const std::string& path);
  // How many of n bytes a write to path may make before the disk is full.
  size_t room(const std::string& path, size_t n);
  // Counts n bytes read from path.
  void countRead(const std::string& path, size_t n);

  qv::Result<std::unique_ptr<qv::File>> open(const std::string& path, qv::OpenMode mode,
                                             int perm) override;
  qv::Result<std::unique_ptr<qv::File>> createTemp(const std::string& prefix) override;
  qv::Result<qv::FileInfo> stat(const std::string& path) override;
  qv::Result<qv::FileInfo> statFollow(const std::string& path) override;
  qv::Result<std::vector<qv::DirEntry>> list(const std::string& dir) override;
  qv::Result<std::unique_ptr<qv::Folder>> openFolder(const std::string& dir,
                                                     bool followLink) override;
  qv::Status makeFolder(const std::string& dir, int perm) override;
  qv::Status makeFolders(const std::string& dir, int perm) override;
  qv::Status replace(const std::string& from, const std::string& to) override;
  qv::Status remove(const std::string& path) override;
  qv::Status setTimes(const std::string& path, qv::SysTime mtime) override;

 private:
  struct Rule {
    FsCall call;
    int err;
    std::string pathPart;
    int skip;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;              // guarded by mu_
  std::vector<int> fired_;               // guarded by mu_; by FsCall
  bool full_ = false;                    // guarded by mu_; a disk limit is set
  int64_t room_ = 0;                     // guarded by mu_; bytes left on the disk
  std::string fullPathPart_;             // guarded by mu_
  std::map<std::string, int64_t> read_;  // guarded by mu_; bytes read by path
};

}  // namespace qvtest
