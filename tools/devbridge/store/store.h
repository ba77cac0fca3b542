#pragma once
// Files of the local bridge on disk. Per account (folder named by the share
// id) under the data folder:
//   in/      what the partner pushed        out/  what the organisation prepared
//   .meta/   digest records where the files cannot carry them (digest_record.h)
//   .tmp/    files being written (same file system, renamed into a box)
//   .uploads/ large uploads in progress (see uploads.h)
// Writes are atomic: temp file, fsync, rename. Paths must have passed
// checkPath; on top of that no existing element may be a symbolic link or a
// file where a folder is needed, so nothing lands outside the data folder.
// Errors that map to an HTTP status carry it as an ApiError (400, 404, 409).
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/sha256.h"
#include "core/textutil.h"
#include "devbridge/store/beneath.h"
#include "devbridge/store/digest_record.h"

namespace devbridge {

namespace fs = std::filesystem;

enum class Box { in, out };
std::string_view boxName(Box b);
std::optional<Box> parseBox(std::string_view s);

struct FileInfo {
  std::string path;
  int64_t size = 0;
  qv::SysTime mtime{};
  std::string sha256;  // lower-case hex; empty when not asked for
};

struct ListEntry {
  std::string name;
  std::string path;
  bool dir = false;
  int64_t size = 0;
  qv::SysTime mtime{};
  std::optional<std::string> sha256;  // none for folders
};

qv::SysTime sysTime(const struct timespec& t);
int64_t nanos(const struct timespec& t);  // since the epoch

// An error carrying an HTTP status for the answer.
qv::Error httpError(int status, std::string message);

class Store;
class BoxFolder;  // box_folder.h

// A temp file in an account's .tmp folder, removed on destruction unless
// it was put in place (release) first.
class TempFile {
 public:
  TempFile() = default;
  TempFile(std::shared_ptr<const Fd> dir, std::string name)
      : dir_(std::move(dir)), name_(std::move(name)) {}
  ~TempFile() { discard(); }
  TempFile(TempFile&& o) noexcept = default;
  TempFile& operator=(TempFile&& o) noexcept {
    if (this != &o) {
      discard();
      dir_ = std::move(o.dir_);
      name_ = std::move(o.name_);
    }
    return *this;
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int dir() const { return dir_ ? dir_->get() : -1; }
  const std::string& name() const { return name_; }
  // Removes the file now.
  void discard();
  // The file has moved away (renamed into place): nothing is left to remove.
  void release() {
    dir_.reset();
    name_.clear();
  }

 private:
  std::shared_ptr<const Fd> dir_;
  std::string name_;
};

// A file being written: bytes go to a temp file and through SHA-256; commit
// puts it in place, abort (or destruction without commit) removes it.
class FileWriter {
 public:
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  qv::Status write(const char* data, size_t n);
  int64_t written() const { return written_; }
  // Flushes, syncs, sets the modification time (seconds; none: now), renames
  // into place and records the digest. With expectSha, a different digest
  // discards the file instead (400).
  qv::Result<FileInfo> commit(std::optional<int64_t> mtimeSec, std::string_view expectSha = {});
  // A file written in full but not yet in place; dropping it removes the
  // temp file.
  struct Sealed {
    TempFile tmp;  // BoxFolder::install takes it
    std::string sha256;
    int64_t size = 0;
    struct timespec mtime {};  // as the file has it
    bool recorded = false;     // the digest record is on the file already
  };
  // Flushes, sets the modification time, syncs and closes the temp file
  // without putting it in place, for writes that must all succeed before
  // any of them is installed.
  qv::Result<Sealed> seal(std::optional<int64_t> mtimeSec);
  void abort();
  // For files that do not go into a box (parts of an upload): renames the
  // temp file to dest, which must lie in the account's folder. With
  // expectSha, a different digest discards the file instead (400).
  qv::Result<std::string> commitTo(const fs::path& dest, std::string_view expectSha);

 private:
  friend class Store;
  friend class BoxFolder;
  FileWriter(Store& s, std::shared_ptr<BoxFolder> box, std::string path, TempFile tmp, int fd);
  qv::Status flush();
  qv::Status writeAll(const char* data, size_t n);

  Store& store_;
  std::shared_ptr<BoxFolder> box_;  // none for a temp file that commitTo places
  std::string path_;
  TempFile tmp_;
  int fd_ = -1;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
  int64_t written_ = 0;
  qv::Sha256 sha_;
};

class Store {
 public:
  // digestAttrs: digest records on the files where the file system allows
  // (see digest_record.h); off: in the .meta folder only.
  Store(fs::path root, bool fsync, bool digestAttrs = true);

  // Creates the account's folders.
  qv::Status prepare(const std::string& account);

  fs::path accountDir(const std::string& account) const { return root_ / account; }
  fs::path boxDir(const std::string& account, Box b) const;
  fs::path tmpDir(const std::string& account) const { return accountDir(account) / ".tmp"; }
  fs::path uploadsDir(const std::string& account) const { return accountDir(account) / ".uploads"; }
  bool fsyncOn() const { return fsync_; }

  // The box opened for a run of calls by one thread (a request): each file
  // then costs a few short lookups beneath the box instead of walks from
  // the top of the file system. The calls below open one for each call.
  qv::Result<std::shared_ptr<BoxFolder>> openBox(const std::string& account, Box box);

  // Starts writing box/path; the parents are created (409 when an existing
  // element is not a real folder, or the target is a folder).
  qv::Result<std::unique_ptr<FileWriter>> create(const std::string& account, Box box,
                                                 std::string_view path);
  // Starts writing a temp file that commitTo will place.
  qv::Result<std::unique_ptr<FileWriter>> createTemp(const std::string& account);

  // The regular file at box/path (404 when there is none), with its digest
  // when wantDigest (computed and recorded when no valid record exists).
  qv::Result<FileInfo> stat(const std::string& account, Box box, std::string_view path,
                            bool wantDigest);
  // The path on disk of box/path after the same checks as stat.
  qv::Result<fs::path> locate(const std::string& account, Box box, std::string_view path);

  // Every file under folder ("" = the whole box), sorted by path; 404 when
  // folder is neither "" nor an existing folder.
  qv::Result<std::vector<ListEntry>> manifest(const std::string& account, Box box,
                                              const std::string& folder);
  // The entries of one folder, folders first, then by name.
  qv::Result<std::vector<ListEntry>> listFolder(const std::string& account, Box box,
                                                const std::string& folder);

  // Bytes and files in a box.
  std::pair<int64_t, int64_t> usage(const std::string& account, Box box);

  // Writes a small state file atomically (temp beside it, fsync, rename).
  qv::Status writeSmallFile(const fs::path& p, std::string_view content);

 private:
  friend class BoxFolder;
  friend class FileWriter;
  // A new temp file in dir (the account's .tmp folder), opened for writing.
  qv::Result<std::pair<TempFile, int>> openTemp(std::shared_ptr<const Fd> dir);

  fs::path root_;
  bool fsync_;
  DigestAttrs attrs_;
};

}  // namespace devbridge
