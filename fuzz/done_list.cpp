// The done list of a large download, as a torn or foreign file may hold it.
// The parser must agree with a plain reading of the format: decimal words
// (an optional "-", digits, within 64 bits), each ended by white space; a
// last word without it may be torn and names nothing. The list written from
// the set must read back to the same set.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>

#include "local/part_file.h"

namespace {

bool isSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The number a word names, when it is one that fits in 64 bits.
std::optional<int64_t> number(std::string_view w) {
  const bool neg = w.starts_with('-');
  if (neg) w.remove_prefix(1);
  if (w.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > (unsigned __int128)INT64_MAX + 1) return std::nullopt;
  }
  if (!neg && v > (unsigned __int128)INT64_MAX) return std::nullopt;
  return neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
}

std::set<int64_t> reference(std::string_view text) {
  std::set<int64_t> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !isSpace(text[j])) ++j;
    if (j == text.size()) break;
    if (auto n = number(text.substr(i, j - i))) out.insert(*n);
    i = j;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::set<int64_t> done = qv::parseDoneList(text);
  if (done != reference(text)) std::abort();
  if (qv::parseDoneList(qv::formatDoneList(done)) != done) std::abort();
  return 0;
}
