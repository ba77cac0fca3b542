/*
 * Feeds argument lists to parseOpts and checks the parsed fields, or the message and kind of the
 * error. Numbers given to --workers are read leniently, while unknown options, absent values and
 * bad rates are refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/opts.h"

namespace qv {
namespace {

TEST(ParseOpts, Table) {
  using V = std::vector<std::string>;
  auto full = parseOpts({"src", "--to", "projects/x", "--workers", "8", "--limit", "2.5M",
                         "--exclude", "*.tmp", "--exclude", ".git/*", "--json"});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->positional, V{"src"});
  EXPECT_EQ(full->to, "projects/x");
  EXPECT_EQ(full->workers, 8);
  // The suffix is decimal: 2.5 times 1000000.
  EXPECT_EQ(full->limit, 2500000);
  EXPECT_EQ(full->excludes, (V{"*.tmp", ".git/*"}));
  EXPECT_TRUE(full->jsonOut);
  EXPECT_FALSE(full->checksum);

  // A value with no leading number, or one too large, leaves the setting as it was: 6 by default,
  // 4 after an earlier 4. Results below 1 are raised to 1.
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

  // An option that needs a value takes the next argument whatever it looks like, so --json sets no
  // flag here.
  auto to = parseOpts({"--to", "--json"});
  ASSERT_TRUE(to);
  EXPECT_EQ(to->to, "--json");
  EXPECT_FALSE(to->jsonOut);

  auto two = parseOpts({"a", "", "b"});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->positional, (V{"a", "", "b"}));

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
  // The first error wins: "50MB" is reported before the later -x.
  for (const auto& c : ec) {
    auto r = parseOpts(c.args);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().kind(), ErrorKind::usage) << c.want;
  }
}

}  // namespace
}  // namespace qv
