#pragma once
// Shell-style matching of "/"-separated paths, character by character
// (Unicode code points, case-sensitive), against the whole text:
//
//   *        any run of characters without "/", also none
//   ?        any one character but "/"
//   [class]  one character of the class: characters and ranges (a-z); a
//            leading ^ negates; never empty; \x inside is x literally; a "-"
//            where a class character is expected is itself
//   \x       x itself
//
// A malformed pattern (an unclosed or empty class, a range without an upper
// end, a lone backslash at the end) matches nothing. Bytes that are not
// valid UTF-8 count as one character each and match only themselves.
#include <cstdint>
#include <string_view>
#include <vector>

namespace qv {

class Glob {
 public:
  explicit Glob(std::string_view pattern);

  bool valid() const { return valid_; }
  bool match(std::string_view text) const;

 private:
  enum class Kind : uint8_t { literal, any, star, cls };
  struct Elem {
    Kind kind;
    bool negated = false;
    char32_t ch = 0;     // literal
    uint32_t first = 0;  // cls: ranges_[first, last)
    uint32_t last = 0;
  };
  struct Range {
    char32_t lo, hi;
  };

  bool parse(std::string_view p);
  bool classMatches(const Elem& e, char32_t c) const;

  std::vector<Elem> elems_;
  std::vector<Range> ranges_;
  bool valid_ = false;
};

// One shell-style match of a whole text; false for a malformed pattern.
bool globMatch(std::string_view pattern, std::string_view text);

}  // namespace qv
