#include "local/file_digests.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include "hash/cpu_features.h"
#include "hash/sha256_lanes.h"
#include "hash/sha256_twin.h"
#include "platform/file_map.h"

namespace qv {
namespace {

// A piece small enough to stay in the core's cache between the two
// hashers it goes through; also how much is hashed between looks at the
// token.
constexpr size_t kPiece = 256 * 1024;
// How much of the file is mapped at a time; a multiple of any page size.
constexpr size_t kWindow = 64 << 20;
// The most that a group of parts hashed side by side in the lanes may
// span: beyond it, the whole-file pass over the same bytes would no longer
// find them in the system's cache on a machine of little memory.
constexpr int64_t kMaxLaneGroup = 256 << 20;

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
// digest and the whole stream's. The digests' room is reserved up front:
// feeding allocates nothing (it runs in guarded runs over mapped bytes).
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

Error shorter(const File& f) {
  return Error(fmt::format("read {}: the file is shorter than when it was listed", f.path()));
}

Error grown(const File& f) {
  return Error(fmt::format("read {}: the file has grown since it was listed", f.path()));
}

// Reads the file piece after piece into a buffer, checks the length
// against `size`, and hands each piece to `use`.
template <class Use>
Status readPieces(File& f, int64_t size, std::stop_token st, Use use) {
  // On a page edge. A piece this large comes from malloc at 16 bytes past
  // one, and on AMD Zen 3 the kernel's copy out of the page cache (page-
  // aligned) into a buffer 1-32 bytes past a page edge ran 3.4 times slower:
  // 0.49 s of system time per GiB against 0.14 s.
  struct Free {
    void operator()(char* p) const { ::operator delete[](p, std::align_val_t{4096}); }
  };
  std::unique_ptr<char[], Free> buf(
      static_cast<char*>(::operator new[](kPiece, std::align_val_t{4096})));
  int64_t off = 0;
  for (;;) {
    if (st.stop_requested()) return err(Error::cancelled());
    const Result<size_t> n = f.readAt(buf.get(), kPiece, off);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (static_cast<int64_t>(*n) > size - off) return err(grown(f));
    use(buf.get(), *n);
    off += static_cast<int64_t>(*n);
  }
  if (off < size) return err(shorter(f));
  return {};
}

// The file's length now against the listed one.
Status sameLength(File& f, int64_t size) {
  const Result<FileInfo> info = f.info();
  if (!info) return std::unexpected(info.error());
  if (info->size < size) return err(shorter(f));
  if (info->size > size) return err(grown(f));
  return {};
}

// The file's first window mapped, or none where the system gives no map:
// then the file is read instead.
std::optional<FileMap> firstWindow(File& f, int64_t size, size_t window, const HashWay& way) {
  if (way.reads || size == 0) return std::nullopt;
  return mapForReading(f, 0, static_cast<size_t>(std::min<int64_t>(size, window)));
}

// Hands the file's bytes to `use(p, n)` a window of the map at a time
// (first: the first one, already made), inside a guarded run each; `use`
// returns false to stop early, when the token is cancelled. A fault in the
// map means the file shrank (or its device failed) while it was hashed.
template <class Use>
Status mapWindows(File& f, int64_t size, size_t window, FileMap first, const HashWay& way,
                  Use use) {
  if (Status s = sameLength(f, size); !s) return s;
  std::optional<FileMap> map = std::move(first);
  for (int64_t off = 0; off < size; off += static_cast<int64_t>(window)) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(size - off, window));
    if (!map) map = mapForReading(f, off, n);
    if (!map) return err(sysError("map " + f.path(), ENOMEM));
    if (way.mapped) way.mapped(off);
    bool went = true;
    const char* p = map->data();
    auto run = [&] { went = use(p, n); };
    if (!runMapGuarded(run)) {
      Status s = sameLength(f, size);
      return s ? err(sysError("read " + f.path(), EIO)) : s;
    }
    if (!went) return err(Error::cancelled());
    map.reset();  // unmapped before the next is made
  }
  return sameLength(f, size);
}

// Hands p[0, n) to feed in pieces, looking at the token between them.
template <class Feed>
bool inPieces(const char* p, size_t n, std::stop_token st, Feed feed) {
  for (size_t at = 0; at < n; at += kPiece) {
    if (st.stop_requested()) return false;
    feed(p + at, std::min(kPiece, n - at));
  }
  return true;
}

// All bytes of the file through `feed`, from the map where there is one.
template <class Feed>
Status feedAll(File& f, int64_t size, std::stop_token st, const HashWay& way, Feed feed,
               std::string& method) {
  const size_t window = way.window > 0 ? way.window : kWindow;
  std::optional<FileMap> first = firstWindow(f, size, window, way);
  if (!first) {
    method += " from reads";
    return readPieces(f, size, st, feed);
  }
  method += " from map";
  return mapWindows(f, size, window, std::move(*first), way,
                    [&](const char* p, size_t n) { return inPieces(p, n, st, feed); });
}

template <class Hashers, class... A>
Status cutAll(File& f, int64_t size, int64_t partSize, int64_t count, std::stop_token st,
              const HashWay& way, FileDigests& out, A&&... a) {
  PartCutter<Hashers> cutter(partSize, count, std::forward<A>(a)...);
  const Status s = feedAll(
      f, size, st, way, [&](const char* p, size_t n) { cutter.feed(p, n); }, out.method);
  if (s) cutter.finish(out);
  return s;
}

// The lanes' way, from a map only: each group of lanes() consecutive parts
// goes through the lanes side by side, then through the whole file's
// hasher: the group is read twice from memory, which costs nothing seen
// (both hashers are bound by their arithmetic: groups of 8, 64 and 256 MiB,
// in and far out of the last-level cache, took the same CPU per GiB). A
// last group of fewer than half the lanes goes through a plain hasher part
// after part: lanes left idle would cost more. None (nullopt) where no map
// can be made.
std::optional<Status> lanesAll(File& f, int64_t size, int64_t partSize, int64_t count,
                               Sha256Lanes& lanes, std::stop_token st, const HashWay& way,
                               FileDigests& out) {
  const int64_t group = partSize * static_cast<int64_t>(lanes.lanes());
  // Whole groups to a window; windows after the first start on a page.
  const int64_t most = static_cast<int64_t>(way.window > 0 ? way.window : kWindow);
  const size_t window = static_cast<size_t>(std::max<int64_t>(1, most / group) * group);
  if (window % fileMapAlignment() != 0 && static_cast<int64_t>(window) < size) return std::nullopt;
  std::optional<FileMap> first = firstWindow(f, size, window, way);
  if (!first) return std::nullopt;
  // Made and sized here: nothing is allocated or built in the guarded runs.
  std::vector<Sha256Digest> parts(static_cast<size_t>(count));
  std::vector<std::string_view> msgs(lanes.lanes());
  Sha256 whole, part;
  int64_t done = 0;  // parts hashed
  const Status s =
      mapWindows(f, size, window, std::move(*first), way, [&](const char* p, size_t n) {
        for (size_t at = 0; at < n; at += static_cast<size_t>(group)) {
          if (st.stop_requested()) return false;
          const size_t span = std::min(n - at, static_cast<size_t>(group));
          size_t k = 0;
          for (size_t o = 0; o < span; o += static_cast<size_t>(partSize), ++k)
            msgs[k] =
                std::string_view(p + at + o, std::min(span - o, static_cast<size_t>(partSize)));
          const std::span<Sha256Digest> into(parts.data() + done, k);
          if (2 * k >= lanes.lanes()) {
            lanes.digests(std::span(msgs.data(), k), into);
          } else {
            for (size_t i = 0; i < k; ++i) {
              part.update(msgs[i].data(), msgs[i].size());
              into[i] = part.digest();
            }
          }
          done += static_cast<int64_t>(k);
          if (!inPieces(p + at, span, st, [&](const char* q, size_t m) { whole.update(q, m); }))
            return false;
        }
        return true;
      });
  if (!s) return s;
  out.whole = toHex(whole.digest());
  out.parts = std::move(parts);
  out.partSize = partSize;
  out.method = "lanes from map";
  return s;
}

// The lanes to hash parts in, where they are the way to take.
std::unique_ptr<Sha256Lanes> lanesFor(int64_t partSize, const HashWay& way) {
  std::unique_ptr<Sha256Lanes> l;
  if (way.reads) return l;
  if (way.hashers == HashWay::Hashers::lanes) {
    l = Sha256Lanes::make(Sha256Lanes::Width::avx512);
    if (!l) l = Sha256Lanes::make(Sha256Lanes::Width::avx2);
  } else if (way.hashers == HashWay::Hashers::fastest && !cpuFeatures().sha) {
    l = Sha256Lanes::make();
  }
  if (l && partSize * static_cast<int64_t>(l->lanes()) > kMaxLaneGroup) l.reset();
  return l;
}

}  // namespace

Result<FileDigests> hashWholeAndParts(File& f, int64_t size, int64_t partSize, int64_t maxParts,
                                      std::stop_token st, const HashWay& way) {
  const int64_t count = partSize > 0 ? size / partSize + (size % partSize != 0 ? 1 : 0) : 0;
  // One part: its digest is the whole file's. No parts kept: one hasher.
  const bool keep = partSize > 0 && count <= maxParts;
  const bool split = keep && count > 1;

  FileDigests out;
  if (split) {
    if (std::unique_ptr<Sha256Lanes> lanes = lanesFor(partSize, way)) {
      if (std::optional<Status> s = lanesAll(f, size, partSize, count, *lanes, st, way, out)) {
        if (!*s) return std::unexpected(s->error());
        return out;
      }
    }
    std::optional<Sha256Twin> twin;
    if (partSize % 64 == 0 && way.hashers == HashWay::Hashers::fastest) twin = Sha256Twin::make();
    out.method = twin ? "twin" : "two";
    const Status s = twin ? cutAll<TwinHashers>(f, size, partSize, count, st, way, out, *twin)
                          : cutAll<TwoHashers>(f, size, partSize, count, st, way, out);
    if (!s) return std::unexpected(s.error());
    return out;
  }

  Sha256 whole;
  out.method = "one";
  const Status s = feedAll(
      f, size, st, way, [&](const char* p, size_t n) { whole.update(p, n); }, out.method);
  if (!s) return std::unexpected(s.error());
  const Sha256Digest w = whole.digest();
  out.whole = toHex(w);
  if (keep && count == 1) {
    out.parts.push_back(w);
    out.partSize = partSize;
  }
  return out;
}

}  // namespace qv
