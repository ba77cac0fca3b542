/*
 * Wraps a file system so that chosen calls fail with a chosen errno and writes run out of space,
 * while the rest reach the base. A call asks fault() with its kind and path, and a result other
 * than 0 becomes its error. Files and folders opened here come back as FaultFile and FaultFolder,
 * which ask the same FaultFs by reference, so it must outlive them. Rules, counters and the space
 * left are guarded by mu_, which is released before the base is called.
 */
#include "support/fault_fs.h"

#include <algorithm>
#include <cerrno>

namespace qvtest {
namespace {

using qv::Result;
using qv::Status;

// Gives the message the form "read /a/b", with the errno beside it, so that an injected error is
// built by the same sysError call throughout.
qv::Error sysErr(const char* op, const std::string& path, int e) {
  return qv::sysError(std::string(op) + " " + path, e);
}

// An open file whose calls are checked against the rules under its own path(). The base file is
// owned by the wrapper, the FaultFs is not.
class FaultFile final : public qv::FileWrapper {
 public:
  FaultFile(FaultFs& fs, std::unique_ptr<qv::File> base) : FileWrapper(std::move(base)), fs_(fs) {}

  Result<size_t> read(char* buf, size_t n) override {
    if (int e = fs_.fault(FsCall::read, path())) return qv::err(sysErr("read", path(), e));
    Result<size_t> r = base().read(buf, n);
    // Counts the bytes that really came, which may be fewer than n; failed reads add nothing.
    if (r) fs_.countRead(path(), *r);
    return r;
  }
  Result<size_t> readAt(char* buf, size_t n, int64_t off) override {
    // Shares FsCall::read with read(), so one rule, and its skip count, covers both.
    if (int e = fs_.fault(FsCall::read, path())) return qv::err(sysErr("read", path(), e));
    Result<size_t> r = base().readAt(buf, n, off);
    if (r) fs_.countRead(path(), *r);
    return r;
  }
  Status writeAll(const char* data, size_t n) override {
    if (int e = fs_.fault(FsCall::write, path())) return qv::err(sysErr("write", path(), e));
    // A write that does not fit still stores its first part, as on a disk that fills up: with 10
    // bytes of room, a write of 16 stores 10 and then fails with ENOSPC.
    const size_t fits = fs_.room(path(), n);
    if (fits > 0) {
      if (Status s = base().writeAll(data, fits); !s) return s;
    }
    if (fits < n) return qv::err(sysErr("write", path(), ENOSPC));
    return {};
  }
  Status writeAt(const char* data, size_t n, int64_t off) override {
    if (int e = fs_.fault(FsCall::write, path())) return qv::err(sysErr("write", path(), e));
    // The room counts bytes written, not growth of the file, so writing over old data uses it up
    // too.
    const size_t fits = fs_.room(path(), n);
    if (fits > 0) {
      if (Status s = base().writeAt(data, fits, off); !s) return s;
    }
    if (fits < n) return qv::err(sysErr("write", path(), ENOSPC));
    return {};
  }
  Status setLength(int64_t n) override {
    if (int e = fs_.fault(FsCall::setLength, path()))
      return qv::err(sysErr("set length of", path(), e));
    // A change of length takes nothing from the room that fullAfter() set.
    return base().setLength(n);
  }
  Status setPermissions(int perm) override {
    if (int e = fs_.fault(FsCall::setPermissions, path()))
      return qv::err(sysErr("chmod", path(), e));
    return base().setPermissions(perm);
  }
  Status sync() override {
    if (int e = fs_.fault(FsCall::sync, path())) return qv::err(sysErr("sync", path(), e));
    return base().sync();
  }
  Status setTimes(qv::SysTime t) override {
    if (int e = fs_.fault(FsCall::fileSetTimes, path()))
      return qv::err(sysErr("set times of", path(), e));
    return base().setTimes(t);
  }
  Status close() override {
    // The descriptor goes either way, as a failing close(2) releases it.
    Status s = base().close();
    // When both fail, the injected error is returned in place of the base's own.
    if (int e = fs_.fault(FsCall::fileClose, path())) return qv::err(sysErr("close", path(), e));
    return s;
  }

 private:
  FaultFs& fs_;
};

// An open folder whose entries are checked under path() + "/" + name, so that a rule's path part
// matches the same way as for calls made on FaultFs by full path.
class FaultFolder final : public qv::FolderWrapper {
 public:
  FaultFolder(FaultFs& fs, std::unique_ptr<qv::Folder> base)
      : FolderWrapper(std::move(base)), fs_(fs) {}

  Result<std::vector<qv::DirEntry>> list() override {
    if (int e = fs_.fault(FsCall::list, path())) return qv::err(sysErr("readdirent", path(), e));
    // Where a listing tells sizes and times (Windows), a walk would not ask
    // stat: these entries make it ask, so that a stat fault reaches it.
    auto got = base().list();
    if (got)
      for (qv::DirEntry& d : *got) d.known = false;
    return got;
  }
  Result<qv::FileInfo> stat(const std::string& name) override {
    const std::string p = path() + "/" + name;
    // folderStat is a kind apart from stat, so a rule can strike one way of asking and leave the
    // other alone.
    if (int e = fs_.fault(FsCall::folderStat, p)) return qv::err(sysErr("stat", p, e));
    return base().stat(name);
  }
  Result<std::unique_ptr<qv::Folder>> openFolder(const std::string& rel, bool create) override {
    const std::string p = path() + "/" + rel;
    if (int e = fs_.fault(FsCall::openFolder, p)) return qv::err(sysErr("open", p, e));
    auto f = base().openFolder(rel, create);
    if (!f) return f;
    // The inner folder is wrapped too, so the rules hold at any depth of a walk.
    return std::unique_ptr<qv::Folder>(std::make_unique<FaultFolder>(fs_, std::move(*f)));
  }
  Result<std::unique_ptr<qv::File>> open(const std::string& name, qv::OpenMode mode,
                                         int perm) override {
    const std::string p = path() + "/" + name;
    if (int e = fs_.fault(FsCall::open, p)) return qv::err(sysErr("open", p, e));
    auto f = base().open(name, mode, perm);
    if (!f) return f;
    return std::unique_ptr<qv::File>(std::make_unique<FaultFile>(fs_, std::move(*f)));
  }
  Status replace(const std::string& from, const std::string& to) override {
    const std::string p = path() + "/" + from;
    // Only the source name is matched; a rule that names the target does not fire.
    if (int e = fs_.fault(FsCall::replace, p)) return qv::err(sysErr("rename", p, e));
    return base().replace(from, to);
  }
  Status remove(const std::string& name) override {
    const std::string p = path() + "/" + name;
    if (int e = fs_.fault(FsCall::remove, p)) return qv::err(sysErr("remove", p, e));
    return base().remove(name);
  }

 private:
  FaultFs& fs_;
};

}  // namespace

// Adds a rule beside the earlier ones. An empty pathPart matches every path. A skip of 2 lets two
// matching calls pass, and the third and all later ones fail. With e as 0 a matching call is
// counted in fired() but goes through.
void FaultFs::fail(FsCall call, int e, std::string pathPart, int skip) {
  std::lock_guard lk(mu_);
  rules_.push_back({call, e, std::move(pathPart), skip});
}

// Sets one room shared by all files whose path matches; a second call replaces the first. bytes
// must not be negative, because room() casts it to an unsigned size.
void FaultFs::fullAfter(int64_t bytes, std::string pathPart) {
  std::lock_guard lk(mu_);
  full_ = true;
  room_ = bytes;
  fullPathPart_ = std::move(pathPart);
}

int FaultFs::fired(FsCall call) const {
  std::lock_guard lk(mu_);
  const auto i = static_cast<size_t>(call);
  // fired_ grows only when a fault fires, so a kind beyond its end has fired 0 times.
  return i < fired_.size() ? fired_[i] : 0;
}

// Goes through the rules in the order they were added and returns the errno of the first that is
// due. A rule still skipping uses up one skip and passes the call on. With rule A at skip 1 before
// rule B at skip 0, the first call fails by B and the second by A.
int FaultFs::fault(FsCall call, const std::string& path) {
  std::lock_guard lk(mu_);
  for (Rule& r : rules_) {
    if (r.call != call || path.find(r.pathPart) == std::string::npos) continue;
    if (r.skip > 0) {
      --r.skip;
      continue;
    }
    const auto i = static_cast<size_t>(call);
    if (fired_.size() <= i) fired_.resize(i + 1);
    ++fired_[i];
    return r.err;
  }
  return 0;
}

// Sums over all paths that contain pathPart; bytes read twice count twice.
int64_t FaultFs::bytesRead(const std::string& pathPart) const {
  std::lock_guard lk(mu_);
  int64_t n = 0;
  for (const auto& [path, bytes] : read_)
    if (path.find(pathPart) != std::string::npos) n += bytes;
  return n;
}

void FaultFs::countRead(const std::string& path, size_t n) {
  std::lock_guard lk(mu_);
  read_[path] += static_cast<int64_t>(n);
}

// Grants and takes off the space under one lock, so that two writers cannot be given the same
// bytes. What is granted is not returned if the base write then fails.
size_t FaultFs::room(const std::string& path, size_t n) {
  std::lock_guard lk(mu_);
  if (!full_ || path.find(fullPathPart_) == std::string::npos) return n;
  const size_t fits = std::min<size_t>(n, static_cast<size_t>(room_));
  room_ -= static_cast<int64_t>(fits);
  return fits;
}

Result<std::unique_ptr<qv::File>> FaultFs::open(const std::string& path, qv::OpenMode mode,
                                                int perm) {
  if (int e = fault(FsCall::open, path)) return qv::err(sysErr("open", path, e));
  auto f = base().open(path, mode, perm);
  if (!f) return f;
  return std::unique_ptr<qv::File>(std::make_unique<FaultFile>(*this, std::move(*f)));
}

Result<std::unique_ptr<qv::File>> FaultFs::createTemp(const std::string& prefix) {
  // The final name does not exist yet, so the rule is matched against the prefix. Later calls on
  // the file are matched against its own path().
  if (int e = fault(FsCall::createTemp, prefix))
    return qv::err(sysErr("open", prefix + "XXXXXX", e));
  auto f = base().createTemp(prefix);
  if (!f) return f;
  return std::unique_ptr<qv::File>(std::make_unique<FaultFile>(*this, std::move(*f)));
}

Result<qv::FileInfo> FaultFs::stat(const std::string& path) {
  if (int e = fault(FsCall::stat, path)) return qv::err(sysErr("stat", path, e));
  return base().stat(path);
}

Result<qv::FileInfo> FaultFs::statFollow(const std::string& path) {
  // Uses the same kind as stat(), so a stat rule covers both.
  if (int e = fault(FsCall::stat, path)) return qv::err(sysErr("stat", path, e));
  return base().statFollow(path);
}

// Goes through the wrapped folder, so a rule for openFolder or for list can make it fail, and the
// entries come back with known cleared.
Result<std::vector<qv::DirEntry>> FaultFs::list(const std::string& dir) {
  auto f = openFolder(dir, true);
  if (!f) return std::unexpected(f.error());
  return (*f)->list();
}

Result<std::unique_ptr<qv::Folder>> FaultFs::openFolder(const std::string& dir, bool followLink) {
  if (int e = fault(FsCall::openFolder, dir)) return qv::err(sysErr("open", dir, e));
  auto f = base().openFolder(dir, followLink);
  if (!f) return f;
  return std::unique_ptr<qv::Folder>(std::make_unique<FaultFolder>(*this, std::move(*f)));
}

Status FaultFs::makeFolder(const std::string& dir, int perm) {
  if (int e = fault(FsCall::makeFolder, dir)) return qv::err(sysErr("mkdir", dir, e));
  return base().makeFolder(dir, perm);
}

Status FaultFs::makeFolders(const std::string& dir, int perm) {
  // Asked once with the whole path, not for each parent folder that gets made.
  if (int e = fault(FsCall::makeFolders, dir)) return qv::err(sysErr("mkdir", dir, e));
  return base().makeFolders(dir, perm);
}

Status FaultFs::replace(const std::string& from, const std::string& to) {
  if (int e = fault(FsCall::replace, from)) return qv::err(sysErr("rename", from, e));
  return base().replace(from, to);
}

Status FaultFs::remove(const std::string& path) {
  if (int e = fault(FsCall::remove, path)) return qv::err(sysErr("remove", path, e));
  return base().remove(path);
}

Status FaultFs::setTimes(const std::string& path, qv::SysTime mtime) {
  // Setting times by path is its own kind; an open file's setTimes() asks for fileSetTimes.
  if (int e = fault(FsCall::setTimes, path)) return qv::err(sysErr("set times of", path, e));
  return base().setTimes(path, mtime);
}

}  // namespace qvtest
