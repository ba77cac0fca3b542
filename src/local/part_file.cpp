#include "local/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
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

Status PartFile::open(const std::string& path, int64_t size) {
  close();
  path_ = path;
  struct stat st {};
  existed_ = ::lstat(path.c_str(), &st) == 0;
  oldSize_ = existed_ ? st.st_size : 0;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) return err(sysError("open " + path, errno));
  if (::ftruncate(fd_, size) != 0) {
    int e = errno;
    close();
    return err(sysError("set length of " + path, e));
  }
  return {};
}

Status PartFile::writeAt(const char* data, size_t n, int64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd_, data, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return err(sysError("write " + path_, errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return {};
}

Result<size_t> PartFile::readAt(char* data, size_t n, int64_t offset) {
  for (;;) {
    ssize_t r = ::pread(fd_, data, n, offset);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return err(sysError("read " + path_, errno));
  }
}

void PartFile::close() {
  if (fd_ >= 0) (void)::close(fd_);  // the bytes are written; a close error is not examined
  fd_ = -1;
}

void DoneList::load() {
  std::string text;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    char buf[8192];
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      text.append(buf, static_cast<size_t>(r));
      if (text.size() > (64u << 20)) break;  // no sane list is this long
    }
    (void)::close(fd);
  }
  std::lock_guard lk(mu_);
  done_ = parseDoneList(text);
}

void DoneList::reset() {
  std::lock_guard lk(mu_);
  done_.clear();
  (void)::unlink(path_.c_str());
}

bool DoneList::has(int64_t i) {
  std::lock_guard lk(mu_);
  return done_.contains(i);
}

void DoneList::add(int64_t i) {
  std::lock_guard lk(mu_);
  done_.insert(i);
  const std::string text = formatDoneList(done_);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    n -= static_cast<size_t>(w);
  }
  (void)::close(fd);
}

void DoneList::remove() {
  (void)::unlink(path_.c_str());
}

}  // namespace qv
