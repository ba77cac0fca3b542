#include "local/file_digests.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "core/sha256_twin.h"

namespace qv {
namespace {

// A piece small enough to stay in the core's cache between the two
// hashers it goes through.
constexpr size_t kPiece = 256 * 1024;

// Cuts a stream of bytes at every partSize bytes and keeps each part's
// digest.
class PartHasher {
 public:
  PartHasher(int64_t partSize, int64_t count) : partSize_(partSize) {
    out_.reserve(static_cast<size_t>(count));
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
        out_.push_back(h_.digest());
        filled_ = 0;
      }
    }
  }

  // The digests, the short last part's included.
  std::vector<Sha256Digest> finish() {
    if (filled_ > 0) out_.push_back(h_.digest());
    filled_ = 0;
    return std::move(out_);
  }

 private:
  const int64_t partSize_;
  int64_t filled_ = 0;  // bytes of the current part fed so far
  Sha256 h_;
  std::vector<Sha256Digest> out_;
};

// The same cuts through a twin hasher, which also keeps the whole file's
// digest: each part boundary falls on a block edge of the whole stream.
class TwinPartHasher {
 public:
  TwinPartHasher(Sha256Twin twin, int64_t partSize, int64_t count)
      : twin_(twin), partSize_(partSize) {
    out_.reserve(static_cast<size_t>(count));
  }

  void feed(const char* p, size_t n) {
    while (n > 0) {
      const size_t take =
          static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), partSize_ - filled_));
      twin_.update(p, take);
      p += take;
      n -= take;
      filled_ += static_cast<int64_t>(take);
      if (filled_ == partSize_) {
        out_.push_back(twin_.cut());
        filled_ = 0;
      }
    }
  }

  // The whole file's digest, and the parts' with the short last one.
  Sha256Digest finish(std::vector<Sha256Digest>& parts) {
    if (filled_ > 0) out_.push_back(twin_.cut());
    filled_ = 0;
    parts = std::move(out_);
    return twin_.whole();
  }

 private:
  Sha256Twin twin_;
  const int64_t partSize_;
  int64_t filled_ = 0;
  std::vector<Sha256Digest> out_;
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

}  // namespace

Result<FileDigests> hashWholeAndParts(File& f, int64_t size, int64_t partSize, int64_t maxParts,
                                      std::stop_token st, HashWay way) {
  const int64_t count = partSize > 0 ? size / partSize + (size % partSize != 0 ? 1 : 0) : 0;
  // One part: its digest is the whole file's. No parts kept: one hasher.
  const bool keep = partSize > 0 && count <= maxParts;
  const bool split = keep && count > 1;

  std::unique_ptr<char[]> buf(new char[kPiece]);
  FileDigests out;
  if (split && partSize % 64 == 0 && way == HashWay::fastest) {
    if (std::optional<Sha256Twin> twin = Sha256Twin::make()) {
      TwinPartHasher parts(*twin, partSize, count);
      const Status read =
          readPieces(f, size, st, buf.get(), [&](const char* p, size_t n) { parts.feed(p, n); });
      if (!read) return std::unexpected(read.error());
      out.whole = toHex(parts.finish(out.parts));
      out.partSize = partSize;
      return out;
    }
  }

  Sha256 whole;
  std::optional<PartHasher> parts;
  if (split) parts.emplace(partSize, count);
  const Status read = readPieces(f, size, st, buf.get(), [&](const char* p, size_t n) {
    whole.update(p, n);
    if (parts) parts->feed(p, n);
  });
  if (!read) return std::unexpected(read.error());

  const Sha256Digest w = whole.digest();
  out.whole = toHex(w);
  if (split) {
    out.parts = parts->finish();
  } else if (keep && count == 1) {
    out.parts.push_back(w);
  }
  if (!out.parts.empty()) out.partSize = partSize;
  return out;
}

}  // namespace qv
