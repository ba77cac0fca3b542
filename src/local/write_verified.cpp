#include "local/write_verified.h"

#include <memory>

#include "core/sha256.h"

namespace qv {
namespace {

constexpr size_t kChunk = 256 * 1024;

}  // namespace

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<Written> writeVerified(FileSystem& fs, const std::string& path, const ByteSource& src,
                              std::optional<SysTime> mtime, const Expect* expect) {
  if (auto s = fs.makeFolders(parentOf(path), 0755); !s) return std::unexpected(s.error());
  const std::string tmp = path + kTmpSuffix;
  Result<std::unique_ptr<File>> f = fs.open(tmp, OpenMode::truncate, 0666);
  if (!f) return std::unexpected(f.error());

  thread_local std::unique_ptr<char[]> buf(new char[kChunk]);
  Sha256 hash;
  Written w;
  Status copied;
  for (;;) {
    Result<size_t> n = src(buf.get(), kChunk);
    if (!n) {
      copied = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    hash.update(buf.get(), *n);
    if (copied = (*f)->writeAll(buf.get(), *n); !copied) break;
    w.bytes += static_cast<int64_t>(*n);
  }
  f->reset();  // nothing was promised about durability; a close error changes nothing
  if (!copied) {
    (void)fs.remove(tmp);
    return std::unexpected(copied.error());
  }
  w.sha256 = hash.hexDigest();
  if (expect && (w.bytes != expect->size || (expect->sha256 && *expect->sha256 != w.sha256))) {
    // Checked before the rename, so a download that does not verify never
    // replaces a file the user already has.
    (void)fs.remove(tmp);
    return w;
  }
  if (mtime) (void)fs.setTimes(tmp, *mtime);
  if (auto s = fs.replace(tmp, path); !s) return std::unexpected(s.error());
  w.placed = true;
  return w;
}

}  // namespace qv
