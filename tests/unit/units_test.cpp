/*
 * Checks against tables of expected results how byte counts and durations are printed and how a
 * rate is read. Units are powers of 1000, so both 1000 and 1024 bytes print as 1.0 kB.
 */
#include <gtest/gtest.h>

#include "core/units.h"

namespace qv {
namespace {

TEST(FmtBytes, Table) {
  // The unit is chosen before rounding: 999950 is below a million, so it stays in kB and prints as
  // 1000.0 kB.
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1024, "1.0 kB"},
      {1500, "1.5 kB"},
      {999949, "999.9 kB"},
      {999950, "1000.0 kB"},
      {1234567, "1.2 MB"},
      {52428800, "52.4 MB"},
      {123456789012, "123.5 GB"},
      {1000000000000000000, "1000.0 PB"},
      {-5000, "-5000 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtBytes(c.n), c.want) << c.n;
}

TEST(ParseRate, Table) {
  struct Case {
    const char* in;
    int64_t want;
    const char* err;
  } cases[] = {
      {"50M", 50000000, nullptr},
      {"1.5g", 1500000000, nullptr},
      {"0.5K", 500, nullptr},
      {"2.0009K", 2000, nullptr},
      {"750", 750, nullptr},
      {"1e3K", 1000000, nullptr},
      {"", 0, nullptr},
      {"-5", -5, nullptr},
      {"50MB", 0, "bad rate \"50MB\""},
      {"xM", 0, "bad rate \"x\""},
      {" 5", 0, "bad rate \" 5\""},
      {"1e", 0, "bad rate \"1e\""},
  };
  // A null err marks text that must parse. The error for xM names only x, without its suffix,
  // while 50MB ends in no known suffix and is named whole; 2.0009K is 2000.9 and loses its
  // fraction.
  for (const auto& c : cases) {
    auto r = parseRate(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(FmtSeconds, Table) {
  EXPECT_EQ(fmtSeconds(37), "37s");
  EXPECT_EQ(fmtSeconds(90), "1m30s");
  EXPECT_EQ(fmtSeconds(3605), "1h0m5s");
  EXPECT_EQ(fmtSeconds(0), "0s");
  EXPECT_EQ(fmtDurationRounded(std::chrono::milliseconds(1499)), "1s");
  EXPECT_EQ(fmtDurationRounded(std::chrono::milliseconds(1500)), "2s");
}

}  // namespace
}  // namespace qv
