/*
 * Pins how numbers and options are read from text and how sizes and durations are written back,
 * mostly as tables. Rows are independent of each other, and a failing one prints its input or the
 * text it wanted. Errors are compared word for word, so rewording a message breaks a test here.
 */
#include <gtest/gtest.h>

#include "core/opts.h"
#include "core/units.h"

namespace qv {
namespace {

// Units step by 1000, and rounding comes after the unit is picked: 999950 is below a million, so
// it prints as 1000.0 kB and not as 1.0 MB. A negative count stays in plain bytes.
TEST(FmtBytes, Table) {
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

// A null err marks a row that must parse. Fractions of a byte are cut, so 2.0009K gives 2000. The
// message quotes what is left once a suffix is taken off: xM reports "x", but 50MB ends in no
// known suffix and is quoted whole.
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

TEST(ParseOpts, Table) {
  using V = std::vector<std::string>;
  auto full = parseOpts({"src", "--to", "projects/x", "--workers", "8", "--limit", "2.5M",
                         "--exclude", "*.tmp", "--exclude", ".git/*", "--json"});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->positional, V{"src"});
  EXPECT_EQ(full->to, "projects/x");
  EXPECT_EQ(full->workers, 8);
  EXPECT_EQ(full->limit, 2500000);
  EXPECT_EQ(full->excludes, (V{"*.tmp", ".git/*"}));
  EXPECT_TRUE(full->jsonOut);
  EXPECT_FALSE(full->checksum);

  // A bad worker count is no error: leading digits count, text without a number or a number too
  // large leaves the earlier value (6 at the start), and anything below 1 becomes 1.
  struct WorkersCase {
    V args;
    int64_t want;
  } wc[] = {
      {{"--workers", "abc"}, 6},
      {{"--workers", "12x"}, 12},
      {{"--workers", "0"}, 1},
      {{"--workers", "-3"}, 1},
      {{"--workers", "4", "--workers", "abc"}, 4},
      {{"--workers", " \t+7"}, 7},
      {{"--workers", "99999999999999999999"}, 6},
  };
  for (const auto& c : wc) {
    auto r = parseOpts(c.args);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->workers, c.want) << c.args[1];
  }

  // An option that needs a value takes the next argument whatever it looks like.
  auto to = parseOpts({"--to", "--json"});
  ASSERT_TRUE(to);
  EXPECT_EQ(to->to, "--json");
  EXPECT_FALSE(to->jsonOut);

  auto two = parseOpts({"a", "", "b"});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->positional, (V{"a", "", "b"}));

  // The last row holds two mistakes; the first one met is reported.
  struct ErrCase {
    V args;
    const char* want;
  } ec[] = {
      {{"--workers"}, "--workers needs a value"},
      {{"--limit"}, "--limit needs a value"},
      {{"-x"}, "unknown option -x"},
      {{"-"}, "unknown option -"},
      {{"--"}, "unknown option --"},
      {{"--to=dir"}, "unknown option --to=dir"},
      {{"--TO", "x"}, "unknown option --TO"},
      {{"--limit", "50MB", "-x"}, "bad rate \"50MB\""},
  };
  for (const auto& c : ec) {
    auto r = parseOpts(c.args);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().kind(), ErrorKind::usage) << c.want;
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
