#include "local/part_file.h"

#include <cctype>
#include <charconv>

namespace qv {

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

PartFile::~PartFile() {
  close();
}

Status PartFile::open(FileSystem& fs, const std::string& path, int64_t size) {
  close();
  path_ = path;
  Result<FileInfo> before = fs.stat(path);
  existed_ = before.has_value();
  oldSize_ = existed_ ? before->size : 0;
  Result<std::unique_ptr<File>> f = fs.open(path, OpenMode::readWrite, 0644);
  if (!f) return std::unexpected(f.error());
  file_ = std::move(*f);
  if (Status s = file_->setLength(size); !s) {
    close();
    return s;
  }
  return {};
}

Status PartFile::writeAt(const char* data, size_t n, int64_t offset) {
  return file_->writeAt(data, n, offset);
}

Result<size_t> PartFile::readAt(char* data, size_t n, int64_t offset) {
  return file_->readAt(data, n, offset);
}

void PartFile::close() {
  file_.reset();  // the bytes are written; a close error is not examined
}

void DoneList::load() {
  std::string text;
  if (Result<std::unique_ptr<File>> f = fs_.open(path_, OpenMode::readNoFollow)) {
    char buf[8192];
    for (;;) {
      Result<size_t> r = (*f)->read(buf, sizeof buf);
      if (!r || *r == 0) break;
      text.append(buf, *r);
      if (text.size() > (64u << 20)) break;  // no sane list is this long
    }
  }
  std::lock_guard lk(mu_);
  done_ = parseDoneList(text);
}

void DoneList::reset() {
  std::lock_guard lk(mu_);
  done_.clear();
  (void)fs_.remove(path_);
}

bool DoneList::has(int64_t i) {
  std::lock_guard lk(mu_);
  return done_.contains(i);
}

void DoneList::add(int64_t i) {
  std::lock_guard lk(mu_);
  done_.insert(i);
  const std::string text = formatDoneList(done_);
  if (Result<std::unique_ptr<File>> f = fs_.open(path_, OpenMode::truncate, 0644))
    (void)(*f)->writeAll(text.data(), text.size());
}

void DoneList::remove() {
  (void)fs_.remove(path_);
}

}  // namespace qv
