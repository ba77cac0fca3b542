/*
 * Converts small pieces of text without shared state: it escapes query values, reads and writes
 * RFC 3339 times, trims, lower-cases and checks UTF-8. parseRfc3339() and formatRfc3339() meet in
 * SysTime, a signed 64-bit count of nanoseconds, and both do their calendar arithmetic in whole
 * seconds so that it cannot overflow. Text the parser refuses gives an empty result.
 */
#include "core/textutil.h"

#include <cctype>

#include <fmt/format.h>

namespace qv {

std::string queryEscape(std::string_view s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that a byte from 0x80 up gives table indexes of 0 to 15: 0xC3 becomes %C3.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

// Reads exactly n decimal digits, no sign or space allowed. A range past the end fails before
// anything is read; after a failure out may hold a partial number.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<SysTime> parseRfc3339(std::string_view s) {
  using namespace std::chrono;
  int Y, M, D, h, m, sec;
  // The length test must precede the direct indexing: 19 characters of date and time plus at least
  // a zone letter make 20.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // ".5" adds 500000000. After nine digits scale is 0, so further digits are accepted but
      // dropped, not rounded.
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[i] == 'Z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // ok() refuses days such as February 30; a leap second written as :60 is refused too.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  // Whole seconds first: years 0000 to 9999 fit easily. A SysTime counts
  // nanoseconds in 64 bits, which reach from 1677 to 2262 only; a time
  // beyond that cannot be held and reads as no time at all.
  const int64_t secs =
      int64_t{sys_days(ymd).time_since_epoch().count()} * 86400 + h * 3600 + m * 60 + sec - offset;
  // One second short of the largest whole count, 9223372036, so that the fraction added below
  // still fits.
  constexpr int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  if (secs < -kLimit || secs > kLimit) return std::nullopt;
  return SysTime(seconds(secs)) + nanoseconds(nanos);
}

std::string formatRfc3339(SysTime t) {
  using namespace std::chrono;
  // On the raw count: the midnight before the earliest SysTime lies before
  // what a SysTime holds, so no step may go through one.
  int64_t secs = t.time_since_epoch().count() / 1'000'000'000;
  int64_t ns = t.time_since_epoch().count() % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 can leave negative remainders. For -1
  // ns, ns becomes 999999999 and secs -1, then tod 86399 and day -1:
  // 1969-12-31T23:59:59.999999999Z.
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  int64_t day = secs / 86400, tod = secs % 86400;
  if (tod < 0) {
    tod += 86400;
    --day;
  }
  const year_month_day ymd{sys_days(days(day))};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod / 3600,
                  tod / 60 % 60, tod % 60);
  if (ns != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns gives "005000000" and then ".005".
    std::string frac = fmt::format("{:09}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

// The result points into the caller's text, which must outlive it; all-blank text gives an empty
// view.
std::string_view trimSpace(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;  // the bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;  // overlong below U+10000
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;  // a continuation byte, C0, C1 or F5..FF
    }
    // n counts continuation bytes, so n + 1 bytes must remain: E2 82 at the end has n = 2 and
    // fails here, before p[2] is read.
    if (static_cast<size_t>(end - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t k = 2; k <= n; ++k)
      if ((p[k] & 0xC0) != 0x80) return false;
    p += n + 1;
  }
  return true;
}

}  // namespace qv
