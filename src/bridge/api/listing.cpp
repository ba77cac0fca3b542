// The compact listing and its streaming decoder: nlohmann's SAX parser fed
// from the body as it arrives, events folded straight into records.
#include "bridge/api/listing.h"

#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "bridge/api/json_input.h"
#include "hash/sha256.h"

namespace qv {
namespace {

// Paths are kept in blocks of this size.
constexpr size_t kPathBlock = size_t(1) << 20;

}  // namespace

// Folds SAX events into a Listing. Depths count the open containers: the
// answer's object is 1, the list 2, an element 3, a field's value 4.
class ListingDecoder : public SaxTypes {
 public:
  ListingDecoder(std::string_view key, const ListingCaps& caps) : key_(key), caps_(caps) {}

  bool null() {
    return scalar([](Field&) {});
  }
  bool boolean(bool v) {
    return scalar([&](Field& f) {
      if (f == Field::dir) cur_.dir = v;
    });
  }
  bool number_integer(number_integer_t v) { return size(v); }
  bool number_unsigned(number_unsigned_t v) {
    return v <= static_cast<uint64_t>(INT64_MAX) ? size(static_cast<int64_t>(v)) : size({});
  }
  bool number_float(number_float_t d, const string_t&) {
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
      return size(static_cast<int64_t>(d));
    return size({});
  }
  bool string(string_t& v) {
    return scalar([&](Field& f) {
      if (f == Field::path) cur_.path = std::move(v);
      if (f == Field::mtime) cur_.mtime = parseRfc3339(v);
      if (f == Field::sha) cur_.sha = std::move(v);
    });
  }
  bool binary(binary_t&) {
    return scalar([](Field&) {});
  }

  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (depth_ == 1 && topIsObject_) {
      // A later list under the key replaces an earlier one, and a later
      // value of another type leaves none.
      listAhead_ = k == key_;
      if (listAhead_) out_ = Listing{};
    } else if (inList_ && depth_ == 3 && elementIsObject_) {
      field_ = k == "path"     ? Field::path
               : k == "dir"    ? Field::dir
               : k == "size"   ? Field::size
               : k == "mtime"  ? Field::mtime
               : k == "sha256" ? Field::sha
                               : Field::none;
      // The field starts out empty each time its key comes: a value of
      // another type leaves it so.
      clearField(field_);
    }
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = Error(invalidJsonText(e));
    return false;
  }

  std::optional<Error>& error() { return error_; }
  Listing& out() { return out_; }

 private:
  enum class Field { none, path, dir, size, mtime, sha };
  struct Current {
    std::string path;
    bool dir = false;
    int64_t size = 0;
    std::optional<SysTime> mtime;
    std::optional<std::string> sha;
  };

  void clearField(Field f) {
    switch (f) {
      case Field::path:
        cur_.path.clear();
        break;
      case Field::dir:
        cur_.dir = false;
        break;
      case Field::size:
        cur_.size = 0;
        break;
      case Field::mtime:
        cur_.mtime.reset();
        break;
      case Field::sha:
        cur_.sha.reset();
        break;
      case Field::none:
        break;
    }
  }

  bool size(std::optional<int64_t> v) {
    return scalar([&](Field& f) {
      if (f == Field::size && v) cur_.size = *v;
    });
  }

  // A value that is no container: a field's, an element's, or the list's.
  template <class Set>
  bool scalar(Set set) {
    if (depth_ == 1 && listAhead_) listAhead_ = false;  // the key holds no list
    if (!inList_) return true;
    if (depth_ == 2) {
      cur_ = Current{};  // an element that is no object: an empty entry
      return commit();
    }
    if (depth_ == 3 && elementIsObject_) {
      set(field_);
      field_ = Field::none;
    }
    return true;
  }

  bool open(bool object) {
    // A listing nests four deep. The parser keeps its own stack, so depth
    // costs no call stack here, but answers are held to the bound every
    // other JSON answer meets.
    if (depth_ >= kMaxJsonDepth) {
      error_ = Error(std::string(kJsonTooDeep));
      return false;
    }
    if (depth_ == 0) {
      topIsObject_ = object;
    } else if (depth_ == 1 && listAhead_) {
      listAhead_ = false;
      inList_ = !object;
    } else if (inList_ && depth_ == 2) {
      cur_ = Current{};
      elementIsObject_ = object;
      field_ = Field::none;
    } else if (inList_ && depth_ == 3) {
      field_ = Field::none;  // a container where a field's value belongs
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (!inList_) return true;
    if (depth_ == 1) {
      inList_ = false;
    } else if (depth_ == 2) {
      if (!elementIsObject_) cur_ = Current{};
      return commit();
    }
    return true;
  }

  bool commit() {
    // Entries are counted in 32 bits, and so are path lengths.
    const size_t most = std::min<size_t>(caps_.maxEntries, UINT32_MAX);
    if (out_.size() >= most) {
      error_ = Error(fmt::format("the bridge's listing holds more than {} entries", most));
      return false;
    }
    if (cur_.path.size() > UINT32_MAX) {
      error_ = Error("the bridge's listing holds a path of more than 4 GiB");
      return false;
    }
    out_.add(cur_.path, cur_.dir, cur_.size, cur_.mtime, cur_.sha);
    return true;
  }

  std::string_view key_;
  const ListingCaps& caps_;
  Listing out_;
  Current cur_;
  Field field_ = Field::none;
  int depth_ = 0;
  bool topIsObject_ = false;
  bool listAhead_ = false;
  bool inList_ = false;
  bool elementIsObject_ = false;
  std::optional<Error> error_;
};

void Listing::add(std::string_view path, bool dir, int64_t size, std::optional<SysTime> mtime,
                  const std::optional<std::string>& sha) {
  Item it;
  if (blocks_.empty() || path.size() > blockSize_ - blockUsed_) {
    // A path longer than a block gets one of its own size.
    blockSize_ = std::max(path.size(), kPathBlock);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(blockSize_));
    blockUsed_ = 0;
  }
  it.block = static_cast<uint32_t>(blocks_.size() - 1);
  it.offset = static_cast<uint32_t>(blockUsed_);
  it.pathLen = static_cast<uint32_t>(path.size());
  std::copy(path.begin(), path.end(), blocks_.back().get() + blockUsed_);
  blockUsed_ += path.size();
  it.size = size;
  if (dir) it.flags |= kDir;
  if (mtime) {
    it.flags |= kTime;
    it.mtimeNs = mtime->time_since_epoch().count();
  }
  if (std::optional<Sha256Digest> raw = sha ? fromHex(*sha) : std::nullopt) {
    it.flags |= kDigest;
    it.sha = *raw;
  } else if (sha) {
    it.flags |= kDigestText;
    oddDigests_[items_.size()] = *sha;
  }
  items_.push_back(it);
}

void Listing::add(const Entry& e) {
  add(e.Path, e.Dir, e.Size, parseRfc3339(e.Mtime), e.Sha256);
}

Listing Listing::of(const std::vector<Entry>& entries) {
  Listing l;
  for (const Entry& e : entries) l.add(e);
  return l;
}

Entry Listing::entry(size_t i) const {
  const Item& it = items_[i];
  Entry e;
  e.Path = path(i);
  e.Name = e.Path.substr(e.Path.rfind('/') + 1);
  e.Dir = it.flags & kDir;
  e.Size = it.size;
  if (it.flags & kTime) e.Mtime = formatRfc3339(SysTime(std::chrono::nanoseconds(it.mtimeNs)));
  if (it.flags & kDigest) {
    e.Sha256 = toHex(it.sha);
  } else if (it.flags & kDigestText) {
    e.Sha256 = oddDigests_.at(i);
  }
  return e;
}

std::vector<Entry> Listing::entries() const {
  std::vector<Entry> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.push_back(entry(i));
  return out;
}

Result<Listing> decodeListing(const ByteSource& src, std::string_view key,
                              const ListingCaps& caps) {
  TextStream text(src, caps.maxText, kMaxJsonString);
  ListingDecoder dec(key, caps);
  // Not strict: the parser stops at the first value's end and reads nothing
  // after it.
  const bool ok =
      json::sax_parse(TextIter(&text), TextIter(), &dec, json::input_format_t::json, false);
  if (text.readError) return std::unexpected(*text.readError);
  if (text.tooLong) return errf("answer longer than {} bytes", caps.maxText);
  if (text.stringTooLong) return errf("answer holds a text longer than {} bytes", text.maxString);
  if (dec.error()) return std::unexpected(*dec.error());
  if (!ok) return err("invalid JSON");
  return std::move(dec.out());
}

Result<Listing> decodeListing(std::string_view text, std::string_view key,
                              const ListingCaps& caps) {
  return decodeListing(textSource(text), key, caps);
}

}  // namespace qv
