#include "local/glob.h"

#include <algorithm>
#include <bit>

namespace qv {
namespace {

// Invalid UTF-8 bytes decode to values above the Unicode range, one per
// byte, so that they compare equal only to the same byte.
constexpr char32_t kInvalidBase = 0x110000;

// Decodes the code point at s[i] and advances i past it.
char32_t decode(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto invalid = [&] {
    ++i;
    return kInvalidBase + b0;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return invalid();
  }
  if (i + len > s.size()) return invalid();
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return invalid();
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid();
  i += len;
  return cp;
}

// A set of NFA states: one bit per pattern position.
class StateSet {
 public:
  explicit StateSet(size_t n) : words_((n + 63) / 64, 0) {}
  void set(size_t i) { words_[i / 64] |= uint64_t(1) << (i % 64); }
  bool has(size_t i) const { return words_[i / 64] >> (i % 64) & 1; }
  bool empty() const {
    for (uint64_t w : words_)
      if (w) return false;
    return true;
  }
  void clear() { std::fill(words_.begin(), words_.end(), 0); }
  template <class F>
  void each(F f) const {
    for (size_t w = 0; w < words_.size(); ++w)
      for (uint64_t bits = words_[w]; bits; bits &= bits - 1)
        f(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
  }
  void swap(StateSet& o) { words_.swap(o.words_); }

 private:
  std::vector<uint64_t> words_;
};

}  // namespace

Glob::Glob(std::string_view pattern) {
  valid_ = parse(pattern);
}

bool Glob::parse(std::string_view p) {
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '*') {
      ++i;
      // Consecutive stars mean the same as one.
      if (elems_.empty() || elems_.back().kind != Kind::star) elems_.push_back({Kind::star});
    } else if (c == '?') {
      ++i;
      elems_.push_back({Kind::any});
    } else if (c == '\\') {
      if (++i == p.size()) return false;  // lone backslash at the end
      elems_.push_back({Kind::literal, false, decode(p, i)});
    } else if (c == '[') {
      ++i;
      Elem e{Kind::cls};
      if (i < p.size() && p[i] == '^') {
        e.negated = true;
        ++i;
      }
      e.first = static_cast<uint32_t>(ranges_.size());
      // A class character: \x is x, anything else itself; false at the end.
      auto classChar = [&](char32_t& out) {
        if (i < p.size() && p[i] == '\\') ++i;
        if (i >= p.size()) return false;
        out = decode(p, i);
        return true;
      };
      for (;;) {
        if (i >= p.size()) return false;  // unclosed
        if (p[i] == ']') {
          if (ranges_.size() == e.first) return false;  // empty
          ++i;
          break;
        }
        Range r{};
        if (!classChar(r.lo)) return false;
        r.hi = r.lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (i >= p.size() || p[i] == ']') return false;  // range without an upper end
          if (!classChar(r.hi)) return false;
        }
        ranges_.push_back(r);
      }
      e.last = static_cast<uint32_t>(ranges_.size());
      elems_.push_back(e);
    } else {
      elems_.push_back({Kind::literal, false, decode(p, i)});
    }
  }
  return true;
}

bool Glob::classMatches(const Elem& e, char32_t c) const {
  bool in = false;
  for (uint32_t k = e.first; k < e.last && !in; ++k) in = ranges_[k].lo <= c && c <= ranges_[k].hi;
  return in != e.negated;
}

// Runs the pattern as a nondeterministic automaton over the text: state k
// means "elements before k have matched". No backtracking, so no pattern can
// make a match take more than (text length x pattern length) steps.
bool Glob::match(std::string_view text) const {
  if (!valid_) return false;
  const size_t n = elems_.size();
  StateSet cur(n + 1), next(n + 1);
  // A star may match nothing: its state also stands for the one after it.
  auto close = [&](StateSet& s) {
    for (size_t k = 0; k < n; ++k)
      if (elems_[k].kind == Kind::star && s.has(k)) s.set(k + 1);
  };
  cur.set(0);
  close(cur);
  size_t i = 0;
  while (i < text.size()) {
    const char32_t c = decode(text, i);
    next.clear();
    cur.each([&](size_t k) {
      if (k == n) return;
      const Elem& e = elems_[k];
      switch (e.kind) {
        case Kind::star:
          if (c != '/') next.set(k);
          break;
        case Kind::any:
          if (c != '/') next.set(k + 1);
          break;
        case Kind::literal:
          if (c == e.ch) next.set(k + 1);
          break;
        case Kind::cls:
          if (classMatches(e, c)) next.set(k + 1);
          break;
      }
    });
    close(next);
    if (next.empty()) return false;
    cur.swap(next);
  }
  return cur.has(n);
}

bool globMatch(std::string_view pattern, std::string_view text) {
  return Glob(pattern).match(text);
}

}  // namespace qv
