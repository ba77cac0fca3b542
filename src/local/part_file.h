#pragma once
// The side files of a large download, beside its final path F:
//   F.quorvel-part       the file being assembled, always of its full length;
//                        part i lives at its own offset, so parts land in any
//                        order by positional writes
//   F.quorvel-part.done  the done list: the indexes of the finished parts, each
//                        written in decimal and followed by one space
// Together they let a later run fetch only the parts that are missing.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/fs.h"

namespace qv {

inline constexpr const char* kPartSuffix = ".quorvel-part";
inline constexpr const char* kDoneSuffix = ".done";

// The part numbers in a done list's text. Words that are not decimal
// numbers are ignored, and so is a last word without the white space that
// ends every number: a list cut short while being rewritten must not name a
// part that was never finished ("12" read from a torn "123 ").
std::set<int64_t> parseDoneList(std::string_view text);

// "3 0 1 " for {0, 1, 3} (order unspecified by the format; ascending here).
std::string formatDoneList(const std::set<int64_t>& done);

// An open part file. Closed when the object goes.
class PartFile {
 public:
  PartFile() = default;
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Opens on fs (creating when missing, never truncating; mode 0644; a
  // symbolic link is not followed) and sets the length to size. `existed`
  // tells whether the file was there before, and `oldSize` its length then.
  Status open(FileSystem& fs, const std::string& path, int64_t size);
  bool existed() const { return existed_; }
  int64_t oldSize() const { return oldSize_; }

  // Writes all n bytes at offset.
  Status writeAt(const char* data, size_t n, int64_t offset);
  // Reads up to n bytes at offset; 0 at the end of the file.
  Result<size_t> readAt(char* data, size_t n, int64_t offset);

  void close();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::unique_ptr<File> file_;
  bool existed_ = false;
  int64_t oldSize_ = 0;
};

// The done set of one file and its list on disk; safe to use from every
// part worker of the file.
class DoneList {
 public:
  DoneList(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}

  // Loads the list; an unreadable or missing list is empty.
  void load();
  // Forgets every part, on disk too (the list is removed).
  void reset();
  bool has(int64_t i);
  // Adds part i and rewrites the list (write errors are not examined: the
  // set is then ahead of the file and an interruption refetches those parts).
  void add(int64_t i);
  // Removes the list from disk.
  void remove();

 private:
  FileSystem& fs_;
  const std::string path_;
  std::mutex mu_;
  std::set<int64_t> done_;  // guarded by mu_; the list on disk is written under mu_ too
};

}  // namespace qv
