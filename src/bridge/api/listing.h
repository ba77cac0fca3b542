#pragma once
// Listings (GET /api/manifest, /api/ls, /api/sent) held compactly and
// decoded as a stream. A box can hold millions of files: one entry costs a
// fixed record (sizes and times as integers, a digest as 32 raw bytes) plus
// its path in one shared arena, and the JSON text is never held whole, so
// memory grows with the entries, not with the text, and a hostile answer
// meets caps instead of the memory's end.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/api/records.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/textutil.h"
#include "hash/sha256.h"

namespace qv {

// Bounds of one listing. A real box stays far below them; a gzip bomb of a
// few kilobytes that unpacks to tens of millions of entries meets them and
// fails with a clear error.
struct ListingCaps {
  size_t maxText = size_t(2) << 30;  // bytes of JSON text
  size_t maxEntries = 10'000'000;
};

class Listing {
 public:
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  std::string_view path(size_t i) const {
    const Item& it = items_[i];
    return {blocks_[it.block].get() + it.offset, it.pathLen};
  }
  int64_t fileSize(size_t i) const { return items_[i].size; }
  bool dir(size_t i) const { return items_[i].flags & kDir; }
  // The wire record of entry i. "name" is not kept (the path's last element
  // says it) and comes back as that element; a time that is no RFC 3339
  // time comes back empty, any other in its normal form.
  Entry entry(size_t i) const;

  // Appends one entry as decoded from the wire.
  void add(const Entry& e);
  static Listing of(const std::vector<Entry>& entries);
  std::vector<Entry> entries() const;

 private:
  friend class ListingDecoder;
  enum : uint8_t { kDir = 1, kTime = 2, kDigest = 4, kDigestText = 8 };
  struct Item {
    uint32_t block = 0;  // the path's bytes: blocks_[block] from offset
    uint32_t offset = 0;
    uint32_t pathLen = 0;
    uint8_t flags = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    Sha256Digest sha{};
  };
  void add(std::string_view path, bool dir, int64_t size, std::optional<SysTime> mtime,
           const std::optional<std::string>& sha);

  // Both grow by pieces, never by copying all that is there: a vector's
  // doubling would hold the old and the new copy at once, half as much
  // again at the peak.
  std::deque<Item> items_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t blockSize_ = 0;  // of the last block
  size_t blockUsed_ = 0;  // of the last block
  // A "sha256" that is no lower-case hex digest is kept as sent (it never
  // matches a file, as before); rare, so beside the records.
  std::unordered_map<size_t, std::string> oddDigests_;
};

// Decodes the listing under key ({"files": [...]}, {"entries": [...]}) from a
// stream of JSON text, reading no further than the first JSON value. As the
// other decoders, leniently: an answer that is no object, or whose list is
// no array, lists nothing; an element that is no object is an empty entry;
// a key of another type leaves its field empty; for a key given twice the
// later value counts. Errors: the source's read error, text that is no
// JSON, "answer longer than N bytes", and too many entries.
Result<Listing> decodeListing(const ByteSource& src, std::string_view key,
                              const ListingCaps& caps = {});
Result<Listing> decodeListing(std::string_view text, std::string_view key,
                              const ListingCaps& caps = {});

}  // namespace qv
