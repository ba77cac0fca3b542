/*
 * Remembers a file's SHA-256 together with the size and time it was taken at, and gives it back
 * only when the caller's Stamp equals the stored one. DigestAttrs keeps the record on the open
 * file; putRecordFile and getRecordFile keep it as text in a small file found through the hash of
 * the path. Both ways of reading end in an empty result on a missing, damaged or stale record, so
 * a caller cannot tell these apart and simply has no digest.
 */
#include "devbridge/store/digest_record.h"

#include <cerrno>
#include <charconv>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "hash/sha256.h"

namespace devbridge {

namespace {

constexpr const char* kAttr = "user.quorvel.sha256";

// Where a path's record file lives: "xx/<hash>" by the SHA-256 of the path,
// so any path makes a plain short name.
struct RecordName {
  std::string folder;  // xx
  std::string file;    // <hash>
};
// The file name is the whole hash, its first two digits included. Braces evaluate left to right,
// so substr reads h before the move empties it.
RecordName recordName(std::string_view path) {
  std::string h = qv::sha256Hex(path);
  return {h.substr(0, 2), std::move(h)};
}

bool notSupported(const qv::Error& e) {
  return e.sysErrno() == ENOTSUP || e.sysErrno() == EOPNOTSUPP;
}

}  // namespace

std::string recordText(std::string_view sha, Stamp s) {
  return fmt::format("{} {} {}\n", sha, s.size, s.mtimeNs);
}

std::optional<std::string> parseRecord(std::string_view text, Stamp s) {
  // Blank-separated words; what follows the third is not looked at.
  std::string_view words[3];
  for (auto& w : words) {
    const size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return std::nullopt;
    text.remove_prefix(b);
    // At the end of the text find_first_of gives npos, which min turns into the remaining length,
    // so a last word without a newline still counts.
    const size_t e = std::min(text.find_first_of(" \t\r\n"), text.size());
    w = text.substr(0, e);
    text.remove_prefix(e);
  }
  auto number = [](std::string_view w, int64_t& v) {
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    // from_chars stops at the first non-digit and reports success: "12x" gives 12, and only the
    // check of p rejects it.
    return ec == std::errc() && p == w.data() + w.size();
  };
  int64_t size = -1, ns = -1;
  if (!number(words[1], size) || !number(words[2], ns)) return std::nullopt;
  if (size != s.size || ns != s.mtimeNs || !qv::isLowerHexDigest(words[0])) return std::nullopt;
  return std::string(words[0]);
}

namespace {

// The length tells the two forms apart: a text record with a 64-digit digest has at least
// 64+1+1+1+1+1 = 69 bytes.
constexpr size_t kAttrSize = 32 + 8 + 8;

// Lowest byte first: 258 (0x0102) becomes 02 01 and six zeros. Going through uint64_t lets a
// negative time, before 1970, come back unchanged from getLe.
void putLe(std::string& out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

int64_t getLe(std::string_view in) {
  uint64_t u = 0;
  // The uint8_t cast keeps a byte of 0x80 or more from being sign-extended over the bytes already
  // gathered.
  for (int i = 7; i >= 0; --i) u = (u << 8) | static_cast<uint8_t>(in[static_cast<size_t>(i)]);
  return static_cast<int64_t>(u);
}

}  // namespace

std::string attrRecord(std::string_view sha, Stamp s) {
  const std::optional<qv::Sha256Digest> raw = qv::fromHex(sha);
  // Only digests of our own hashing come here; any other text keeps the
  // text form.
  if (!raw) return recordText(sha, s);
  std::string out(raw->begin(), raw->end());
  putLe(out, s.size);
  putLe(out, s.mtimeNs);
  return out;
}

std::optional<std::string> parseAttrRecord(std::string_view value, Stamp s) {
  if (value.size() != kAttrSize) return parseRecord(value, s);
  if (getLe(value.substr(32, 8)) != s.size || getLe(value.substr(40, 8)) != s.mtimeNs)
    return std::nullopt;
  qv::Sha256Digest raw;
  std::copy_n(value.data(), raw.size(), raw.begin());
  return qv::toHex(raw);
}

bool DigestAttrs::put(qv::File& f, std::string_view sha, Stamp s) {
  if (!on()) return false;
  auto set = f.setAttribute(kAttr, attrRecord(sha, s));
  if (set) return true;
  // Only a lack of support turns attributes off, for every later file too; another error costs
  // just this record. Relaxed order is enough, as the flag guards no other data.
  if (notSupported(set.error())) on_.store(false, std::memory_order_relaxed);
  return false;
}

std::optional<std::string> DigestAttrs::get(qv::File& f, Stamp s) {
  if (!on()) return std::nullopt;
  auto text = f.attribute(kAttr);
  if (!text) {
    if (notSupported(text.error())) on_.store(false, std::memory_order_relaxed);
    return std::nullopt;
  }
  return parseAttrRecord(*text, s);
}

void putRecordFile(qv::Folder* metaDir, std::string_view path, std::string_view sha, Stamp s) {
  if (!metaDir) return;
  const RecordName name = recordName(path);
  auto dir = metaDir->openFolder(name.folder, true);
  if (!dir) return;
  // The temp name is per thread: two requests may record the same path.
  const std::string tmp =
      fmt::format("{}.{}.tmp", name.file, std::hash<std::thread::id>{}(std::this_thread::get_id()));
  auto f = (*dir)->open(tmp, qv::OpenMode::truncate, 0644);
  if (!f) return;
  const std::string text = recordText(sha, s);
  // The rename waits for a successful write and close, so a failure leaves any earlier record
  // under the final name as it was.
  const bool ok = (*f)->writeAll(text.data(), text.size()) && (*f)->close();
  if (!ok || !(*dir)->replace(tmp, name.file)) (void)(*dir)->remove(tmp);
}

std::optional<std::string> getRecordFile(qv::Folder* metaDir, std::string_view path, Stamp s) {
  if (!metaDir) return std::nullopt;
  const RecordName name = recordName(path);
  auto dir = metaDir->openFolder(name.folder, false);
  if (!dir) return std::nullopt;
  auto f = (*dir)->open(name.file, qv::OpenMode::readRegular);
  if (!f) return std::nullopt;
  // Ample for a record: 64 digits, two numbers of at most 20 characters and three separators make
  // 107 bytes.
  char buf[256];
  auto n = (*f)->read(buf, sizeof buf);
  if (!n || *n == 0) return std::nullopt;
  return parseRecord(std::string_view(buf, *n), s);
}

}  // namespace devbridge
