#pragma once
// Files being written: a temp file that goes away unless it is put in place,
// and the writer that fills one through SHA-256 and puts it in a box.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "devbridge/store/box.h"
#include "devbridge/store/digest_record.h"
#include "hash/sha256.h"
#include "platform/fs.h"

namespace devbridge {

class BoxFolder;  // box_folder.h

// A temp file in an account's .tmp folder, removed on destruction unless
// it was put in place (release) first.
class TempFile {
 public:
  TempFile() = default;
  TempFile(std::shared_ptr<qv::Folder> dir, std::string name)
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

  // A new file of a unique name in dir (an account's .tmp folder), opened
  // for writing: the temp file and the open file.
  static qv::Result<std::pair<TempFile, std::unique_ptr<qv::File>>> create(
      std::shared_ptr<qv::Folder> dir);

  // The folder holding the file; null once released or discarded.
  qv::Folder* dir() const { return dir_.get(); }
  const std::string& name() const { return name_; }
  // Removes the file now.
  void discard();
  // The file has moved away (renamed into place): nothing is left to remove.
  void release() {
    dir_.reset();
    name_.clear();
  }

 private:
  std::shared_ptr<qv::Folder> dir_;
  std::string name_;
};

// A file being written: bytes go to a temp file and through SHA-256; commit
// puts it in place, abort (or destruction without commit) removes it.
class FileWriter {
 public:
  // Writes through file, open on tmp. box: where commit puts the file (at
  // path); none for a file that only commitTo places. attrs: where the
  // digest record goes on the file; fsync: sync before the rename; fs: the
  // file system commitTo renames in. Made by Store::createTemp and
  // BoxFolder::create.
  FileWriter(qv::FileSystem& fs, DigestAttrs& attrs, bool fsync, std::shared_ptr<BoxFolder> box,
             std::string path, TempFile tmp, std::unique_ptr<qv::File> file);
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
    qv::SysTime mtime{};    // as the file has it
    bool recorded = false;  // the digest record is on the file already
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
  qv::Status flush();
  qv::Status writeAll(const char* data, size_t n);
  void closeFile();

  qv::FileSystem& fs_;
  DigestAttrs& attrs_;
  bool fsync_;
  std::shared_ptr<BoxFolder> box_;  // none for a temp file that commitTo places
  std::string path_;
  TempFile tmp_;
  std::unique_ptr<qv::File> file_;  // none once sealed, committed or aborted
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
  int64_t written_ = 0;
  qv::Sha256 sha_;
};

}  // namespace devbridge
