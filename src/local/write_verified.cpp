#include "local/write_verified.h"

#include <memory>

#include "core/reuse_pool.h"
#include "hash/sha256.h"

namespace qv {
namespace {

constexpr size_t kChunk = 256 * 1024;

}  // namespace

Result<Written> writeVerified(Folder& dir, const std::string& name, const ByteSource& src,
                              std::optional<SysTime> mtime, const Expect* expect) {
  Result<TempFile> tmp = createTempFor(dir, name, 0666);
  if (!tmp) return std::unexpected(tmp.error());
  std::unique_ptr<File> f = std::move(tmp->file);

  static ReusePool<ScratchBuffer<kChunk>> pool;
  auto buf = pool.lease();
  Sha256 hash;
  Written w;
  Status copied;
  for (;;) {
    Result<size_t> n = src(buf->get(), kChunk);
    if (!n) {
      copied = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    hash.update(buf->get(), *n);
    if (copied = f->writeAll(buf->get(), *n); !copied) break;
    w.bytes += static_cast<int64_t>(*n);
  }
  if (copied && mtime) (void)f->setTimes(*mtime);
  // Which file the bytes went to, so that the rename moves that one only.
  Result<FileInfo> mine = copied ? f->info() : Result<FileInfo>();
  if (copied && !mine) copied = std::unexpected(mine.error());
  f.reset();  // nothing was promised about durability; a close error changes nothing
  if (!copied) {
    (void)dir.remove(tmp->name);
    return std::unexpected(copied.error());
  }
  w.sha256 = hash.hexDigest();
  if (expect && (w.bytes != expect->size || (expect->sha256 && *expect->sha256 != w.sha256))) {
    // Checked before the rename, so a download that does not verify never
    // replaces a file the user already has.
    (void)dir.remove(tmp->name);
    return w;
  }
  if (auto s = replaceWritten(dir, tmp->name, name, *mine); !s) {
    (void)dir.remove(tmp->name);
    return std::unexpected(s.error());
  }
  w.placed = true;
  return w;
}

}  // namespace qv
