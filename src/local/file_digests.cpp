#include "local/file_digests.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "hash/sha256_twin.h"

namespace qv {
namespace {

// A piece small enough to stay in the core's cache between the two
// hashers it goes through.
constexpr size_t kPiece = 256 * 1024;

// The whole file's digest and the current part's, from two plain hashers:
// each piece goes through one and then the other while it is in the cache.
class TwoHashers {
 public:
  void update(const char* p, size_t n) {
    whole_.update(p, n);
    part_.update(p, n);
  }
  Sha256Digest cut() { return part_.digest(); }
  Sha256Digest whole() { return whole_.digest(); }

 private:
  Sha256 whole_;
  Sha256 part_;
};

// The same from one twin hasher: each part boundary falls on a block edge
// of the whole stream.
class TwinHashers {
 public:
  explicit TwinHashers(Sha256Twin t) : t_(t) {}
  void update(const char* p, size_t n) { t_.update(p, n); }
  Sha256Digest cut() { return t_.cut(); }
  Sha256Digest whole() { return t_.whole(); }

 private:
  Sha256Twin t_;
};

// Cuts a stream of bytes at every partSize bytes, keeping each part's
// digest and the whole stream's.
template <class Hashers>
class PartCutter {
 public:
  template <class... A>
  PartCutter(int64_t partSize, int64_t count, A&&... a)
      : h_(std::forward<A>(a)...), partSize_(partSize) {
    parts_.reserve(static_cast<size_t>(count));
  }

  void feed(const char* p, size_t n) {
    while (n > 0) {
      const size_t take =
          static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), partSize_ - filled_));
      h_.update(p, take);
      p += take;
      n -= take;
      filled_ += static_cast<int64_t>(take);
      if (filled_ == partSize_) {
        parts_.push_back(h_.cut());
        filled_ = 0;
      }
    }
  }

  // Every part's digest, the short last one's included, into out.
  void finish(FileDigests& out) {
    if (filled_ > 0) parts_.push_back(h_.cut());
    out.whole = toHex(h_.whole());
    out.parts = std::move(parts_);
    out.partSize = partSize_;
  }

 private:
  Hashers h_;
  const int64_t partSize_;
  int64_t filled_ = 0;  // bytes of the current part fed so far
  std::vector<Sha256Digest> parts_;
};

// Reads the file piece after piece into buf, checks the length against
// `size`, and hands each piece to `use`.
template <class Use>
Status readPieces(File& f, int64_t size, std::stop_token st, char* buf, Use use) {
  int64_t off = 0;
  for (;;) {
    if (st.stop_requested()) return err(Error::cancelled());
    const Result<size_t> n = f.readAt(buf, kPiece, off);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (static_cast<int64_t>(*n) > size - off)
      return errf("read {}: the file has grown since it was listed", f.path());
    use(buf, *n);
    off += static_cast<int64_t>(*n);
  }
  if (off < size) return errf("read {}: the file is shorter than when it was listed", f.path());
  return {};
}

// One read of the file through a PartCutter over the given hashers.
template <class Hashers, class... A>
Status cutAll(File& f, int64_t size, std::stop_token st, char* buf, int64_t partSize, int64_t count,
              FileDigests& out, A&&... a) {
  PartCutter<Hashers> cutter(partSize, count, std::forward<A>(a)...);
  const Status read =
      readPieces(f, size, st, buf, [&](const char* p, size_t n) { cutter.feed(p, n); });
  if (read) cutter.finish(out);
  return read;
}

}  // namespace

Result<FileDigests> hashWholeAndParts(File& f, int64_t size, int64_t partSize, int64_t maxParts,
                                      std::stop_token st, HashWay way) {
  const int64_t count = partSize > 0 ? size / partSize + (size % partSize != 0 ? 1 : 0) : 0;
  // One part: its digest is the whole file's. No parts kept: one hasher.
  const bool keep = partSize > 0 && count <= maxParts;
  const bool split = keep && count > 1;

  std::unique_ptr<char[]> buf(new char[kPiece]);
  FileDigests out;
  if (split) {
    std::optional<Sha256Twin> twin;
    if (partSize % 64 == 0 && way == HashWay::fastest) twin = Sha256Twin::make();
    const Status read =
        twin ? cutAll<TwinHashers>(f, size, st, buf.get(), partSize, count, out, *twin)
             : cutAll<TwoHashers>(f, size, st, buf.get(), partSize, count, out);
    if (!read) return std::unexpected(read.error());
    return out;
  }

  Sha256 whole;
  const Status read =
      readPieces(f, size, st, buf.get(), [&](const char* p, size_t n) { whole.update(p, n); });
  if (!read) return std::unexpected(read.error());
  const Sha256Digest w = whole.digest();
  out.whole = toHex(w);
  if (keep && count == 1) {
    out.parts.push_back(w);
    out.partSize = partSize;
  }
  return out;
}

}  // namespace qv
