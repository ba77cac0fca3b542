#include "local/part_file.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "local/beneath.h"

namespace qv {
namespace {

// A side file of an earlier run of ours: not a link, not a FIFO, not a name
// that another user or another file shares.
bool ours(const FileInfo& i) {
  return i.type == FileType::regular && i.links == 1 && i.ownedByMe;
}

}  // namespace

std::set<int64_t> parseDoneList(std::string_view text) {
  std::set<int64_t> out;
  size_t i = 0;
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !space(text[j])) ++j;
    if (j == text.size()) break;  // unterminated last word: possibly torn
    std::string_view w = text.substr(i, j - i);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    if (ec == std::errc() && p == w.data() + w.size()) out.insert(v);
    i = j;
  }
  return out;
}

std::string formatDoneList(const std::set<int64_t>& done) {
  std::string s;
  for (int64_t i : done) {
    s += std::to_string(i);
    s += ' ';
  }
  return s;
}

PartNames partNamesOf(std::string_view name) {
  // One rule for both, so that the list stays beside its part file.
  const std::string part =
      sideName(name, kPartSuffix, std::strlen(kPartSuffix) + std::strlen(kDoneSuffix));
  return {part, part + kDoneSuffix};
}

PartFile::~PartFile() {
  close();
}

Status PartFile::open(Folder& dir, const std::string& name, int64_t size) {
  close();
  path_ = dir.path() + "/" + name;
  existed_ = false;
  oldSize_ = 0;
  // Made afresh, or an earlier run's file taken up. Whatever else is found
  // under the name is removed and the file made afresh; a few rounds in case
  // the name changes under us meanwhile.
  for (int round = 0;; ++round) {
    Result<std::unique_ptr<File>> made = dir.open(name, OpenMode::createExclusive, 0644);
    if (made) {
      file_ = std::move(*made);
      break;
    }
    if (made.error().sysErrno() != EEXIST || round >= 3) return std::unexpected(made.error());
    Result<std::unique_ptr<File>> old = dir.open(name, OpenMode::readWrite, 0644);
    if (old) {
      Result<FileInfo> i = (*old)->info();
      if (!i) return std::unexpected(i.error());
      if (ours(*i)) {
        file_ = std::move(*old);
        existed_ = true;
        oldSize_ = i->size;
        break;
      }
      old->reset();
    }
    // A link, a FIFO, a file with other names or of another user: not ours
    // to write into. A folder cannot be removed this way, and says so.
    if (Status s = dir.remove(name); !s && s.error().sysErrno() != ENOENT)
      return std::unexpected(old ? s.error() : old.error());
  }
  if (Status s = file_->setLength(size); !s) {
    close();
    return s;
  }
  return {};
}

Status PartFile::writeAt(const char* data, size_t n, int64_t offset) {
  MutexLock lk(writeMu_);
  return file_->writeAt(data, n, offset);
}

Result<size_t> PartFile::readAt(char* data, size_t n, int64_t offset) {
  return file_->readAt(data, n, offset);
}

Result<FileInfo> PartFile::info() {
  return file_->info();
}

Status PartFile::setTimes(SysTime mtime) {
  return file_->setTimes(mtime);
}

void PartFile::close() {
  file_.reset();  // the bytes are written; a close error is not examined
}

DoneList::~DoneList() = default;

void DoneList::load() {
  std::string text;
  if (Result<std::unique_ptr<File>> f = dir_.open(name_, OpenMode::readNoFollow)) {
    Result<FileInfo> i = (*f)->info();
    char buf[8192];
    while (i && ours(*i)) {
      Result<size_t> r = (*f)->read(buf, sizeof buf);
      if (!r || *r == 0) break;
      text.append(buf, *r);
      if (text.size() > (64u << 20)) break;  // no sane list is this long
    }
  }
  MutexLock lk(mu_);
  done_ = parseDoneList(text);
}

void DoneList::reset() {
  MutexLock lk(mu_);
  done_.clear();
  out_.reset();
  broken_ = false;
  (void)dir_.remove(name_);
  (void)dir_.remove(tempNameFor(name_));  // left by a run killed while writing the list
}

bool DoneList::has(int64_t i) {
  MutexLock lk(mu_);
  return done_.contains(i);
}

void DoneList::add(int64_t i) {
  MutexLock lk(mu_);
  if (!done_.insert(i).second || broken_) return;
  if (out_) {
    const std::string word = std::to_string(i) + ' ';
    if (!out_->writeAll(word.data(), word.size())) {
      // The list may end in a torn word now, which a reader ignores; one
      // more append would complete it into a wrong number.
      out_.reset();
      broken_ = true;
    }
    return;
  }
  Result<TempFile> tmp = createTempFor(dir_, name_, 0644);
  if (!tmp) {
    broken_ = true;
    return;
  }
  const std::string text = formatDoneList(done_);
  if (!tmp->file->writeAll(text.data(), text.size()) || !dir_.replace(tmp->name, name_)) {
    tmp->file.reset();
    (void)dir_.remove(tmp->name);
    broken_ = true;
    return;
  }
  out_ = std::move(tmp->file);
}

void DoneList::remove() {
  MutexLock lk(mu_);
  out_.reset();
  (void)dir_.remove(name_);
  (void)dir_.remove(tempNameFor(name_));  // left by a run killed while writing the list
}

}  // namespace qv
