#pragma once
// Files of the local bridge on disk. Per account (folder named by the share
// id) under the data folder:
//   in/      what the partner pushed        out/  what the organisation prepared
//   .meta/   digest records, one per file, outside the box trees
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
#include <vector>

#include "core/error.h"
#include "core/textutil.h"
#include "devbridge/sha.h"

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

// An error carrying an HTTP status for the answer.
qv::Error httpError(int status, std::string message);

class Store;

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
  // A file written in full but not yet in place.
  struct Sealed {
    fs::path tmp;  // the caller's from now on: Store::install, or remove it
    std::string sha256;
    int64_t size = 0;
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
  FileWriter(Store& s, std::string account, Box box, std::string path, fs::path tmp, int fd);
  qv::Status flush();

  Store& store_;
  std::string account_;
  Box box_;
  std::string path_;
  fs::path tmp_;
  int fd_ = -1;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
  int64_t written_ = 0;
  Sha256 sha_;
};

class Store {
 public:
  Store(fs::path root, bool fsync);

  // Creates the account's folders.
  qv::Status prepare(const std::string& account);

  fs::path accountDir(const std::string& account) const { return root_ / account; }
  fs::path boxDir(const std::string& account, Box b) const;
  fs::path tmpDir(const std::string& account) const { return accountDir(account) / ".tmp"; }
  fs::path uploadsDir(const std::string& account) const { return accountDir(account) / ".uploads"; }
  bool fsyncOn() const { return fsync_; }

  // Starts writing box/path; the parents are created (400 or 409 when an
  // existing element is not a real folder, or the target is a folder).
  qv::Result<std::unique_ptr<FileWriter>> create(const std::string& account, Box box,
                                                 std::string_view path);
  // Starts writing a temp file that commitTo will place.
  qv::Result<std::unique_ptr<FileWriter>> createTemp(const std::string& account);
  // Puts a finished temp file (in the account's .tmp folder) at box/path.
  qv::Result<FileInfo> install(const std::string& account, Box box, std::string_view path,
                               const fs::path& tmp, const std::string& sha256);
  // A new temp file name in the account's .tmp folder.
  fs::path tempName(const std::string& account);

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
  friend class FileWriter;
  fs::path metaPath(const std::string& account, Box box, std::string_view path) const;
  void recordDigest(const std::string& account, Box box, std::string_view path,
                    const struct ::stat& st, const std::string& sha);
  std::optional<std::string> recordedDigest(const std::string& account, Box box,
                                            std::string_view path, const struct ::stat& st);
  qv::Status makeParents(const fs::path& boxRoot, std::string_view path);
  qv::Result<FileInfo> finishInstall(const std::string& account, Box box, std::string_view path,
                                     const std::string& sha);

  fs::path root_;
  bool fsync_;
};

}  // namespace devbridge
