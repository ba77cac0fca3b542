#include "local/local_file.h"

#include <set>

#include "core/mutex.h"

namespace qv {

const std::string* internPath(const std::string& path) {
  static Mutex mu;
  // Never destroyed: records may be read while statics are torn down.
  static auto* const paths = new std::set<std::string, std::less<>>;
  MutexLock lk(mu);
  return &*paths->insert(path).first;
}

std::string LocalFile::abs() const {
  if (base_ == nullptr) return rel;
  if (whole_) return *base_;
  // The root folder itself is "/": its files are "/" and rel, not "//".
  const std::string_view folder = *base_ == "/" ? std::string_view() : std::string_view(*base_);
  std::string out;
  out.reserve(folder.size() + 1 + rel.size());
  out.append(folder).push_back('/');
  out.append(rel);
  return out;
}

LocalFile localFileAt(std::string rel, const std::string& path, int64_t size, SysTime mtime) {
  LocalFile f;
  f.rel = std::move(rel);
  f.size = size;
  f.mtime = mtime;
  f.setBase(internPath(path), true);
  return f;
}

}  // namespace qv
