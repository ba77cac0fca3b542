// The exclusion matcher on arbitrary patterns and paths. Input: the pattern,
// a NUL byte, the path (no NUL: the input is both). On ASCII input the
// matcher must agree with a plain backtracking reading of the rules, and the
// exclusion test with its three rules built on that reading.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "local/exclude.h"
#include "local/glob.h"

namespace {

bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The rules read straight off the pattern text, with memoised backtracking.
class Reference {
 public:
  Reference(std::string_view p, std::string_view t)
      : p_(p), t_(t), memo_((p.size() + 1) * (t.size() + 1), -1) {}

  bool match() { return valid() && at(0, 0); }

 private:
  // A class from just after its "[": one past its "]", or npos when
  // malformed; tells whether c is in it.
  size_t cls(size_t i, char c, bool& in) const {
    const size_t n = p_.size();
    bool neg = false;
    if (i < n && p_[i] == '^') {
      neg = true;
      ++i;
    }
    bool any = false, hit = false;
    for (;;) {
      if (i >= n) return std::string_view::npos;
      if (p_[i] == ']') {
        if (!any) return std::string_view::npos;
        in = hit != neg;
        return i + 1;
      }
      if (p_[i] == '\\') ++i;
      if (i >= n) return std::string_view::npos;
      char lo = p_[i++], hi = lo;
      if (i < n && p_[i] == '-') {
        ++i;
        if (i >= n || p_[i] == ']') return std::string_view::npos;
        if (p_[i] == '\\') ++i;
        if (i >= n) return std::string_view::npos;
        hi = p_[i++];
      }
      any = true;
      if (lo <= c && c <= hi) hit = true;
    }
  }

  bool valid() const {
    for (size_t i = 0; i < p_.size();) {
      if (p_[i] == '\\') {
        if (i + 1 == p_.size()) return false;
        i += 2;
      } else if (p_[i] == '[') {
        bool in = false;
        i = cls(i + 1, 'x', in);
        if (i == std::string_view::npos) return false;
      } else {
        ++i;
      }
    }
    return true;
  }

  bool at(size_t pi, size_t ti) {
    int8_t& m = memo_[pi * (t_.size() + 1) + ti];
    if (m < 0) m = step(pi, ti) ? 1 : 0;
    return m == 1;
  }

  bool step(size_t pi, size_t ti) {
    if (pi == p_.size()) return ti == t_.size();
    const bool more = ti < t_.size();
    const char c = more ? t_[ti] : 0;
    switch (p_[pi]) {
      case '*':
        return at(pi + 1, ti) || (more && c != '/' && at(pi, ti + 1));
      case '?':
        return more && c != '/' && at(pi + 1, ti + 1);
      case '\\':
        return more && c == p_[pi + 1] && at(pi + 2, ti + 1);
      case '[': {
        bool in = false;
        const size_t end = cls(pi + 1, c, in);
        return more && in && at(end, ti + 1);
      }
      default:
        return more && c == p_[pi] && at(pi + 1, ti + 1);
    }
  }

  std::string_view p_, t_;
  std::vector<int8_t> memo_;
};

bool refMatch(std::string_view p, std::string_view t) {
  return Reference(p, t).match();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string_view pattern = in.substr(0, cut);
  const std::string_view path = cut == std::string_view::npos ? in : in.substr(cut + 1);

  const bool got = qv::globMatch(pattern, path);
  const bool excluded = qv::Exclusions({std::string(pattern)}).excluded(path);
  if (got && !excluded) std::abort();  // rule 1 is part of the exclusion test
  if (!ascii(pattern) || !ascii(path) || pattern.size() > 256 || path.size() > 256) return 0;

  if (got != refMatch(pattern, path)) std::abort();
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  bool want = refMatch(pattern, path) || refMatch(pattern, last);
  if (pattern.size() >= 2 && pattern.ends_with("/*"))
    want = want || path.starts_with(pattern.substr(0, pattern.size() - 1));
  if (excluded != want) std::abort();
  return 0;
}
