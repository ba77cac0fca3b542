#pragma once
// The text of a bridge's answer as the input of nlohmann's SAX parser: read
// from the body in large pieces as the parser asks for it, never more than
// a cap, so that answers are decoded as they arrive and memory follows the
// records kept, not the text.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace qv {

// The text of a source, read in large pieces and handed out one character
// at a time as the parser's input. No more than maxText characters reach
// the parser; wanting one more means the text is too long.
struct TextStream {
  TextStream(const ByteSource& s, size_t max) : src(s), maxText(max) {}
  const ByteSource& src;
  size_t maxText;
  std::vector<char> buf = std::vector<char>(size_t(1) << 16);
  size_t pos = 0, lim = 0, total = 0;
  bool ended = false, tooLong = false;
  std::optional<Error> readError;

  bool fill() {
    if (ended) return false;
    pos = lim = 0;
    size_t want = std::min(buf.size(), maxText - total);
    // At the cap: one more byte tells a text that ends there from one that
    // goes on.
    const bool probe = want == 0;
    Result<size_t> got = src(buf.data(), probe ? 1 : want);
    if (!got) {
      readError = got.error();
      ended = true;
      return false;
    }
    if (*got == 0 || probe) {
      tooLong = *got != 0;
      ended = true;
      return false;
    }
    lim = *got;
    total += *got;
    return true;
  }
};

// The input iterator nlohmann's iterator adapter walks; the default one is
// the end.
class TextIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TextIter() = default;
  explicit TextIter(TextStream* s) : s_(s) {}
  const char& operator*() const { return s_->buf[s_->pos]; }
  TextIter& operator++() {
    ++s_->pos;
    return *this;
  }
  TextIter operator++(int) {
    TextIter before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TextIter& a, const TextIter& b) { return a.atEnd() == b.atEnd(); }

 private:
  bool atEnd() const { return s_ == nullptr || (s_->pos == s_->lim && !s_->fill()); }
  TextStream* s_ = nullptr;
};

}  // namespace qv
