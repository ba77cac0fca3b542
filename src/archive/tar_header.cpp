#include "archive/tar_header.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace qv::archive {

namespace {

constexpr size_t kBlock = 512;
constexpr int64_t kUstarTimeEnd = 0x7fffffff;  // a signed 32-bit time stays in ustar
constexpr int64_t kUstarSizeEnd = int64_t{1} << 33;

// Field offsets of a ustar header.
constexpr size_t kName = 0, kMode = 100, kUid = 108, kGid = 116, kSize = 124, kMtime = 136,
                 kChecksum = 148, kType = 156, kMagic = 257, kDevMajor = 329, kDevMinor = 337,
                 kPrefix = 345;
constexpr size_t kNameSize = 100, kPrefixSize = 155;

// A header before its fields are filled in: zero and space terminated
// numbers, eight spaces of checksum, the "ustar" magic and version "00".
std::array<char, kBlock> blankHeader() {
  std::array<char, kBlock> h{};
  auto put = [&h](size_t at, std::string_view s) {
    std::memcpy(h.data() + at, s.data(), s.size());
  };
  for (size_t at : {kMode, kUid, kGid, kDevMajor, kDevMinor})
    put(at, std::string_view("000000 \0", 8));
  put(kSize, "00000000000 ");
  put(kMtime, "00000000000 ");
  put(kChecksum, "        ");
  h[kType] = '0';
  put(kMagic, std::string_view("ustar\0"
                               "00",
                               8));
  return h;
}

// s octal digits, zero-filled; false (and all sevens) when v does not fit,
// all zeros when it is negative.
bool octal(char* p, size_t s, int64_t v) {
  if (v < 0) {
    std::fill_n(p, s, '0');
    return false;
  }
  for (size_t i = s; i-- > 0;) {
    p[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  if (v == 0) return true;
  std::fill_n(p, s, '7');
  return false;
}

// Big-endian two's complement with the top bit set (the GNU extension that
// readers understand for values octal cannot hold).
void base256(char* p, size_t s, int64_t v) {
  for (size_t i = s; i-- > 0;) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  p[0] = static_cast<char>(p[0] | 0x80);
}

// Octal in s digits, or in more digits up to max (eating the terminator),
// or else base-256 over max bytes. The strict form keeps to s digits.
void number(char* p, size_t s, size_t max, int64_t v, bool strict) {
  if (strict) {
    (void)octal(p, s, v);
    return;
  }
  if (v >= 0) {
    for (size_t n = s; n <= max; ++n) {
      if (n * 3 >= 63 || v < (int64_t{1} << (n * 3))) {
        (void)octal(p, n, v);
        return;
      }
    }
  }
  base256(p, max, v);
}

// One ustar header. A name over 100 bytes is split at a "/" into prefix and
// name; the callers only hand names that split.
std::string ustarHeader(std::string_view name, int64_t size, int64_t mtime, unsigned mode,
                        char type, bool strict) {
  auto h = blankHeader();
  if (name.size() <= kNameSize) {
    std::memcpy(h.data() + kName, name.data(), name.size());
  } else {
    size_t cut = name.find('/', name.size() - kNameSize - 1);
    if (cut == 0) cut = name.find('/', 1);
    if (cut != std::string_view::npos && cut + 1 < name.size() && cut <= kPrefixSize) {
      std::memcpy(h.data() + kPrefix, name.data(), cut);
      std::memcpy(h.data() + kName, name.data() + cut + 1, name.size() - cut - 1);
    }
  }
  number(h.data() + kMode, 6, 8, mode & 07777, strict);
  number(h.data() + kUid, 6, 8, 0, strict);
  number(h.data() + kGid, 6, 8, 0, strict);
  number(h.data() + kSize, 11, 12, size, strict);
  number(h.data() + kMtime, 11, 11, mtime, strict);
  h[kType] = type;
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  h[kChecksum + 6] = '\0';
  (void)octal(h.data() + kChecksum, 6, sum);
  return std::string(h.data(), h.size());
}

// A name that fits ustar's prefix (up to 154 bytes) and name (up to 98; one
// byte of each is kept free, as libarchive does since a fix of 2025),
// made from the start of the folder part and the start of the last element
// (with `insert`, when given, as a folder just above that element). What
// does not fit is cut off; the full name then travels in a pax record.
std::string ustarEntryName(std::string_view src, const char* insert) {
  if (src.size() < kNameSize && insert == nullptr) return std::string(src);
  const size_t insertLen = insert == nullptr ? 0 : std::strlen(insert) + 2;
  size_t fileEnd = src.size();
  bool slash = false;  // the name ended in "/" (or "/."), which the result keeps
  for (;;) {
    if (fileEnd > 0 && src[fileEnd - 1] == '/') {
      --fileEnd;
      slash = true;
    } else if (fileEnd > 1 && src[fileEnd - 1] == '.' && src[fileEnd - 2] == '/') {
      fileEnd -= 2;
      slash = true;
    } else {
      break;
    }
  }
  size_t suffixLen = slash ? 97 : 98;
  size_t file = fileEnd > 0 ? fileEnd - 1 : 0;
  while (file > 0 && src[file] != '/') --file;
  if (src[file] == '/' && file + 1 < fileEnd) ++file;
  suffixLen -= insertLen;
  fileEnd = std::min(fileEnd, file + suffixLen);
  suffixLen -= fileEnd - file;

  size_t prefixEnd = std::min<size_t>(kPrefixSize - 1, file);
  while (prefixEnd > 0 && src[prefixEnd] != '/') --prefixEnd;
  if (prefixEnd < file && src[prefixEnd] == '/') ++prefixEnd;

  const size_t suffix = prefixEnd;
  size_t suffixEnd = std::max(std::min(suffix + suffixLen, file), suffix);
  while (suffixEnd > suffix && src[suffixEnd] != '/') --suffixEnd;
  if (suffixEnd < file && src[suffixEnd] == '/') ++suffixEnd;

  std::string out(src.substr(0, prefixEnd));
  out += src.substr(suffix, suffixEnd - suffix);
  if (insert != nullptr) {
    out += insert;
    out += '/';
  }
  out += src.substr(file, fileEnd - file);
  if (slash) out += '/';
  return out;
}

// The name of the pax header entry: the entry's name with a "PaxHeader"
// folder above its last element.
std::string paxHeaderName(std::string_view name) {
  if (name.empty()) return "PaxHeader/blank";
  size_t end = name.size();
  for (;;) {
    if (end > 0 && name[end - 1] == '/') {
      --end;
    } else if (end > 1 && name[end - 1] == '.' && name[end - 2] == '/') {
      --end;
    } else {
      break;
    }
  }
  if (end == 0) return "/PaxHeader/rootdir";
  if (name[0] == '.' && end == 1) return "PaxHeader/currentdir";
  return ustarEntryName(name.substr(0, end), "PaxHeader");
}

// "<length> <key>=<value>\n", the length counting its own digits.
void paxRecord(std::string& out, std::string_view key, std::string_view value) {
  const size_t len = 1 + key.size() + 1 + value.size() + 1;
  size_t digits = 0, nextTen = 1;
  for (size_t i = len; i > 0; i /= 10) {
    ++digits;
    nextTen *= 10;
  }
  if (len + digits >= nextTen) ++digits;
  out += fmt::format("{} {}={}\n", len + digits, key, value);
}

bool hasNonAscii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (c & 0x80) != 0; });
}

}  // namespace

std::string tarHeaderBytes(const TarHeaderFields& f) {
  // A name ends at a NUL byte, as a C string would.
  const std::string_view path = f.name.substr(0, f.name.find('\0'));
  std::string records;
  std::string mainName(path);
  if (hasNonAscii(path)) {
    paxRecord(records, "hdrcharset", "BINARY");
    paxRecord(records, "path", path);
    mainName = ustarEntryName(path, nullptr);
  } else if (path.size() > kNameSize) {
    size_t cut = path.find('/', path.size() - kNameSize - 1);
    if (cut == 0) cut = path.find('/', 1);
    if (cut == std::string_view::npos || cut + 1 == path.size() || cut > kPrefixSize) {
      paxRecord(records, "path", path);
      mainName = ustarEntryName(path, nullptr);
    }
  }
  const bool timeOutside = f.mtime < 0 || f.mtime >= kUstarTimeEnd;
  if (timeOutside) paxRecord(records, "mtime", fmt::format("{}", f.mtime));
  if (f.size >= kUstarSizeEnd) paxRecord(records, "size", fmt::format("{}", f.size));

  std::string out;
  if (!records.empty()) {
    const int64_t t = std::clamp<int64_t>(f.mtime, 0, kUstarTimeEnd);
    out += ustarHeader(paxHeaderName(mainName), static_cast<int64_t>(records.size()), t, f.mode,
                       'x', true);
    out += records;
    out.resize((out.size() + kBlock - 1) / kBlock * kBlock, '\0');
  }
  out += ustarHeader(mainName, f.size, f.mtime, f.mode, '0', false);
  return out;
}

}  // namespace qv::archive
