/*
 * Pins the SHA-256 hex of "abc" to its known value, then checks which strings pass as a digest.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hash/sha256.h"

namespace qv {
namespace {

TEST(Sha256, DigestSyntax) {
  const std::string good = sha256Hex("abc");
  EXPECT_EQ(good, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(isLowerHexDigest(good));
  // Each breaks one rule: an uppercase digit, 63 characters, 65, or a final g.
  std::string upper = good, longer = good, nonHex(64, 'a');
  upper[0] = 'B';
  longer.push_back('0');
  nonHex[63] = 'g';
  for (const std::string& bad : {upper, good.substr(1), longer, nonHex, std::string()})
    EXPECT_FALSE(isLowerHexDigest(bad)) << bad;
}

}  // namespace
}  // namespace qv
