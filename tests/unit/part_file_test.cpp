/*
 * Checks that the text form of a done list parses to the right set and survives a round trip.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "local/part_file.h"

namespace qv {
namespace {

TEST(DoneList, Parse) {
  struct Case {
    std::string text;
    std::set<int64_t> want;
  } cases[] = {
      {"3 0 1 ", {0, 1, 3}},
      {"", {}},
      {"  \n", {}},
      {"0 x 2 1.5 -1 9999 ", {-1, 0, 2, 9999}},
      {"0\t1\n2 ", {0, 1, 2}},
      {"0 1 12", {0, 1}},  // a list cut short while written: "12" may be "123 "
      {"7", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDoneList(c.text), c.want) << "[" << c.text << "]";
  EXPECT_EQ(formatDoneList({3, 0, 1}), "0 1 3 ");
  // The space written after the last number marks it as complete; without it, parsing "2 5" would
  // drop the 5.
  EXPECT_EQ(parseDoneList(formatDoneList({5, 2})), (std::set<int64_t>{2, 5}));
}

}  // namespace
}  // namespace qv
