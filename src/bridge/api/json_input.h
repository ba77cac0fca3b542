#pragma once
// The text of a bridge's answer as the input of nlohmann's SAX parser: read
// from the body in large pieces as the parser asks for it, never more than
// a cap, so that answers are decoded as they arrive and memory follows the
// records kept, not the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/jsonutil.h"

namespace qv {

// The most characters of one JSON string (a key or a text value), escapes
// included, of an answer whose text may be large (a listing, a plan, a
// batch answer): the parser holds a string whole before it hands it over,
// so one endless string would cost as much memory as the whole text may
// have. A path of 4096 bytes written all in \u escapes is 24 KiB.
inline constexpr size_t kMaxJsonString = size_t(64) << 10;

// The text of a source, read in large pieces and handed out one character
// at a time as the parser's input. No more than maxText characters reach
// the parser; wanting one more means the text is too long. No string of
// more than maxString characters reaches it either: the text ends before
// the string's next character (stringTooLong).
struct TextStream {
  TextStream(const ByteSource& s, size_t max, size_t maxStr = SIZE_MAX)
      : src(s), maxText(max), maxString(maxStr) {}
  const ByteSource& src;
  size_t maxText;
  size_t maxString;
  std::vector<char> buf = std::vector<char>(size_t(1) << 16);
  size_t pos = 0, lim = 0, total = 0;
  bool ended = false, tooLong = false, stringTooLong = false;
  std::optional<Error> readError;
  // Where the text stands: inside a string (after a backslash), and how
  // many characters of it came so far.
  bool inString = false, escaped = false;
  size_t stringRun = 0;

  // Follows the strings of buf[0, lim); ends the text before a string's
  // character past maxString.
  void watchStrings() {
    for (size_t i = 0; i < lim; ++i) {
      const char c = buf[i];
      if (!inString) {
        if (c == '"') {
          inString = true;
          stringRun = 0;
        }
        continue;
      }
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
        continue;
      }
      if (++stringRun > maxString) {
        stringTooLong = true;
        ended = true;
        lim = i;
        return;
      }
    }
  }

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
    if (maxString != SIZE_MAX) watchStrings();
    return lim > 0;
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

// The type names nlohmann's SAX parser asks of a handler: derive from it.
struct SaxTypes {
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;
};

// Runs the SAX handler h over an answer's text. Not strict: the parser
// stops at the first value's end and reads nothing after it. The input cut
// short by a read error or a cap is the cause reported, not the parser's
// complaint about the end; then the handler's own complaint (h.error(),
// empty when it has none), then the parser's.
template <class Handler>
Status parseAnswer(TextStream& text, Handler& h) {
  bool ok = false;
  try {
    ok = json::sax_parse(TextIter(&text), TextIter(), &h, nlohmann::detail::input_format_t::json,
                         /*strict=*/false);
  } catch (const json::exception& e) {
    return err(invalidJsonText(e));
  }
  if (text.readError) return std::unexpected(*text.readError);
  if (text.tooLong) return errf("answer longer than {} bytes", text.maxText);
  if (text.stringTooLong) return errf("answer holds a text longer than {} bytes", text.maxString);
  if (!ok) return err(h.error().empty() ? std::string("invalid JSON") : h.error());
  return {};
}

}  // namespace qv
