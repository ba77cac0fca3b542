#pragma once
// The side files of a large download, beside its final name F:
//   F.quorvel-part       the file being assembled, always of its full length;
//                        part i lives at its own offset, so parts land in any
//                        order by positional writes
//   F.quorvel-part.done  the done list: the indexes of the finished parts, each
//                        written in decimal and followed by one space
// Together they let a later run fetch only the parts that are missing.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/mutex.h"
#include "core/textutil.h"
#include "platform/fs.h"

namespace qv {

inline constexpr const char* kPartSuffix = ".quorvel-part";
inline constexpr const char* kDoneSuffix = ".done";

// The part numbers in a done list's text. Words that are not decimal
// numbers are ignored, and so is a last word without the white space that
// ends every number: a list cut short while being written must not name a
// part that was never finished ("12" read from a torn "123 ").
std::set<int64_t> parseDoneList(std::string_view text);

// "3 0 1 " for {0, 1, 3} (order unspecified by the format; ascending here).
std::string formatDoneList(const std::set<int64_t>& done);

// The names of the side files of the final name `name`, in its folder.
struct PartNames {
  std::string part;
  std::string done;
};
// name + ".quorvel-part" and name + ".quorvel-part.done" when both fit in a
// file name; for a longer name, "<SHA-256 of name, 32 hex digits>" with the
// same suffixes, which a later run finds the same way.
PartNames partNamesOf(std::string_view name);

// An open part file. Closed when the object goes.
class PartFile {
 public:
  PartFile() = default;
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Opens `name` in dir for reading and writing and sets its length to
  // size. A file an earlier run left there is kept only when it is a
  // regular file with one link that this user owns (opened O_NOFOLLOW, so a
  // symbolic link is none of that); anything else under the name is removed
  // and the file made afresh with O_EXCL, so that nothing planted there is
  // written through. `existed` tells whether an earlier run's file was kept,
  // `oldSize` its length then.
  Status open(Folder& dir, const std::string& name, int64_t size);
  bool existed() const { return existed_; }
  int64_t oldSize() const { return oldSize_; }

  // Writes all n bytes at offset. Safe from several threads; their writes
  // take turns here: writers of one file contend for its inode lock in the
  // kernel, and on tmpfs the waiting ones spin there, which cost a third of
  // a download's CPU with three part workers.
  Status writeAt(const char* data, size_t n, int64_t offset);
  // Reads up to n bytes at offset; 0 at the end of the file.
  Result<size_t> readAt(char* data, size_t n, int64_t offset);
  Result<FileInfo> info();
  Status setTimes(SysTime mtime);

  void close();
  // The path for error texts.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<File> file_;
  Mutex writeMu_;  // held for each writeAt
  bool existed_ = false;
  int64_t oldSize_ = 0;
};

// The done set of one file and its list on disk; safe to use from every
// part worker of the file.
//
// The first part finished in a run writes the whole list to a fresh temp
// file, which then replaces the list by a rename: a crash in that write
// leaves the old list, never less. Every later part is appended to that
// file, so N parts cost writes in proportion to N, not N squared, and a list
// cut at any moment is a prefix whose unterminated last word is ignored.
class DoneList {
 public:
  DoneList(Folder& dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~DoneList();
  DoneList(const DoneList&) = delete;
  DoneList& operator=(const DoneList&) = delete;

  // Loads the list. A missing or unreadable list is empty, and so is one
  // that is not a regular file with one link owned by this user: a list
  // planted by someone else does not say which parts are on disk.
  void load();
  // Forgets every part, on disk too (the list is removed, and a temp copy
  // of it that a killed run left).
  void reset();
  bool has(int64_t i);
  // Adds part i and records it on disk. Write errors are not examined: the
  // set is then ahead of the file, no further write is tried in this run,
  // and an interruption refetches those parts.
  void add(int64_t i);
  // Removes the list from disk, and a temp copy of it that a killed run left.
  void remove();

 private:
  Folder& dir_;
  const std::string name_;
  Mutex mu_;
  std::set<int64_t> done_ GUARDED_BY(mu_);     // the list on disk is written under mu_ too
  std::unique_ptr<File> out_ GUARDED_BY(mu_);  // the list as written in this run, for appends
  bool broken_ GUARDED_BY(mu_) = false;        // a write failed; the list stays as it is
};

}  // namespace qv
