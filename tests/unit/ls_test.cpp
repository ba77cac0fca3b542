/*
 * Checks the exact text formatListing gives for a small listing and for an empty one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "commands/commands.h"

namespace qv {
namespace {

TEST(Listing, Format) {
  std::vector<Entry> es(3);
  es[0].Path = "data/a.csv";
  // Units step by 1000: 1500 prints as 1.5 kB while 999 stays in bytes.
  es[0].Size = 1500;
  es[1].Path = "data/b";
  es[1].Size = 999;
  es[2].Path = "data/raw";
  es[2].Dir = true;
  EXPECT_EQ(formatListing(Listing::of(es)),
            "      1.5 kB  data/a.csv\n"
            "       999 B  data/b\n"
            "              data/raw/\n");
  EXPECT_EQ(formatListing(Listing{}), "(empty)\n");
}

}  // namespace
}  // namespace qv
