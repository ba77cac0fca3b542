#include <gtest/gtest.h>

#include "core/jsonutil.h"
#include "core/textutil.h"

namespace qv {
namespace {

TEST(QueryEscape, Table) {
  EXPECT_EQ(queryEscape("my data/2024"), "my+data%2F2024");
  EXPECT_EQ(queryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(queryEscape("ü&=+%"), "%C3%BC%26%3D%2B%25");
  EXPECT_EQ(queryEscape(""), "");
}

TEST(Rfc3339, ParseAndFormat) {
  using namespace std::chrono;
  auto t = parseRfc3339("2026-09-30T23:59:59+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatRfc3339(*t), "2026-09-30T21:59:59Z");
  auto f = parseRfc3339("2026-01-02T03:04:05.123456789Z");
  ASSERT_TRUE(f);
  EXPECT_EQ(formatRfc3339(*f), "2026-01-02T03:04:05.123456789Z");
  EXPECT_EQ(formatRfc3339(*parseRfc3339("2026-01-02T03:04:05.5-01:30")), "2026-01-02T04:34:05.5Z");
  for (const char* bad : {"", "2026-01-02", "2026-01-02 03:04:05Z", "2026-02-30T00:00:00Z",
                          "2026-01-02T24:00:00Z", "2026-01-02T03:04:05", "2026-01-02T03:04:05.Z",
                          "2026-01-02T03:04:05+0200", "2026-01-02T03:04:05Zx", "soon"})
    EXPECT_FALSE(parseRfc3339(bad)) << bad;
}

// A SysTime holds nanoseconds in 64 bits (1677 to 2262); a time outside
// that range, such as a far expiry date, must read as no time rather than
// overflow.
TEST(Rfc3339, TimesBeyondWhatASysTimeHoldsAreUnreadable) {
  for (const char* far : {"9999-12-31T23:59:59Z", "1677-09-21T00:12:43Z", "0000-01-01T00:00:00Z",
                          "2262-04-11T23:47:16.854775807Z", "2262-04-11T00:00:00-23:59"})
    EXPECT_FALSE(parseRfc3339(far)) << far;
  for (const char* near :
       {"1678-01-01T00:00:00Z", "2261-12-31T23:59:59.999999999+01:00", "1677-09-21T00:12:46Z"}) {
    auto t = parseRfc3339(near);
    ASSERT_TRUE(t) << near;
    EXPECT_EQ(parseRfc3339(formatRfc3339(*t)), t) << near;
  }
  // The first and last instants a SysTime holds print without overflow (the
  // midnight before the first lies outside the range).
  using std::chrono::nanoseconds;
  EXPECT_EQ(formatRfc3339(SysTime(nanoseconds(INT64_MIN))), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(formatRfc3339(SysTime(nanoseconds(INT64_MAX))), "2262-04-11T23:47:16.854775807Z");
}

}  // namespace
}  // namespace qv

// Well-formed UTF-8 is exactly what the JSON encoder takes without a
// replacement: the table's verdicts, and the encoder's on every one- and
// two-byte sequence behind a valid prefix.
TEST(Utf8, ValidIsWhatJsonCarriesAsItIs) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain/ascii.txt", true},
      {"caf\xc3\xa9.txt", true},
      {"caf\xe9.txt", false},          // Latin-1
      {"\xc0\xaf", false},             // overlong "/"
      {"\xe0\x80\xaf", false},         // overlong "/"
      {"\xed\xa0\x80", false},         // a surrogate
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xf0\x9f\x98\x80", true},      // U+1F600
      {"\xe2\x82", false},             // cut short
      {"\x80", false},                 // a stray continuation byte
      {"\xef\xbf\xbf", true},          // U+FFFF
      {std::string("a\0b", 3), true},  // NUL is a character
  };
  auto jsonTakes = [](const std::string& s) {
    try {
      (void)qv::json(s).dump(-1, ' ', false, qv::json::error_handler_t::strict);
      return true;
    } catch (const qv::json::exception&) {
      return false;
    }
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(jsonTakes(c.text), c.valid) << testing::PrintToString(c.text);
  }
  // Every lead and second byte, then a third byte and an optional fourth
  // from each class a decoder must tell apart.
  const std::string tails[] = {"",
                               "A",
                               "\x80",
                               "\xbf",
                               "\xc0",
                               "\x80\x80",
                               "\x80"
                               "A"};
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (const std::string& t : tails) {
        const std::string s = std::string{'x', static_cast<char>(a), static_cast<char>(b)} + t;
        ASSERT_EQ(qv::isValidUtf8(s), jsonTakes(s)) << testing::PrintToString(s);
      }
    }
  }
}
