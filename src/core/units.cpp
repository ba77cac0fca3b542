/*
 * Reads rates into whole numbers and writes sizes and durations for people. A rate loses its
 * suffix, passes a strict syntax check, and only then goes to strtod, whose own grammar is wider.
 * The scaled result is cut to an integer, saturating at the 64-bit limits.
 */
#include "core/units.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/quote.h"

namespace qv {
namespace {

// Decimal float syntax: [sign] digits [. digits] [e [sign] digits], with at
// least one mantissa digit; also "inf", "infinity" and "nan" as Go accepts.
bool decimalSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string rest;
  for (char c : s.substr(i)) rest.push_back(static_cast<char>(std::tolower(c)));
  if (rest == "inf" || rest == "infinity" || rest == "nan") return true;
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." fails.
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t e = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++e;
    if (e == 0) return false;
  }
  // Anything left over is refused, including hexadecimal such as "0x10", which strtod would
  // accept.
  return i == s.size();
}

int64_t truncToInt64(double v) {
  if (std::isnan(v)) return 0;
  // Casting an out-of-range double is undefined. This literal rounds to 2^63, the first value that
  // does not fit.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

Result<int64_t> parseRate(std::string_view s) {
  if (s.empty()) return 0;
  double mult = 1;
  std::string_view num = s;
  switch (std::toupper(static_cast<unsigned char>(s.back()))) {
    case 'K':
      mult = 1e3;
      break;
    case 'M':
      mult = 1e6;
      break;
    case 'G':
      mult = 1e9;
      break;
    default:
      break;
  }
  if (mult != 1) num = s.substr(0, s.size() - 1);
  if (!decimalSyntax(num)) return errf("bad rate {}", goQuote(num));
  // strtod needs a terminating NUL, which a string_view does not promise.
  std::string buf(num);
  errno = 0;
  double v = std::strtod(buf.c_str(), nullptr);
  // ERANGE also reports underflow; such tiny values are let through and truncate to 0.
  if (errno == ERANGE && std::isinf(v)) return errf("bad rate {}", goQuote(num));
  return truncToInt64(v * mult);
}

std::string fmtBytes(int64_t n) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1000 && u < 5) {
    v /= 1000;
    ++u;
  }
  if (u == 0) return fmt::format("{} B", n);
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

std::string fmtSeconds(int64_t secs) {
  bool neg = secs < 0;
  // Negated as unsigned, since the smallest int64_t has no positive counterpart.
  uint64_t s = neg ? 0 - static_cast<uint64_t>(secs) : static_cast<uint64_t>(secs);
  uint64_t h = s / 3600, m = (s / 60) % 60, sec = s % 60;
  std::string out = neg ? "-" : "";
  if (h > 0) out += fmt::format("{}h", h);
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += fmt::format("{}s", sec);
  return out;
}

std::string fmtDurationRounded(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // The remainder has the sign of the duration: -1.5 s gives -1 and -500,000,000, rounded to -2.
  if (rem >= 500000000) ++secs;
  if (rem <= -500000000) --secs;
  return fmtSeconds(secs);
}

}  // namespace qv
