#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "hash/sha256.h"
#include "hash/sha256_twin.h"
#include "support/test_bytes.h"

namespace qv {
namespace {

// The twin's own compression against OpenSSL's: the whole stream and every
// segment between cuts, for lengths around the block edge and the padding
// edge (56 bytes), fed in pieces that cross block edges in every way.
TEST(Sha256Twin, MatchesPlainDigestsOfTheStreamAndEachSegment) {
  std::optional<Sha256Twin> probe = Sha256Twin::make();
  if (!probe) GTEST_SKIP() << "this CPU has no SHA extensions: callers use two plain hashers";
  struct Case {
    const char* name;
    std::vector<size_t> segments;  // all but the last a multiple of 64
  } cases[] = {
      {"nothing", {0}},
      {"one segment of each length around a block", {1}},
      {"55", {55}},
      {"56", {56}},
      {"63", {63}},
      {"64", {64}},
      {"65", {65}},
      {"119 / 120", {119}},
      {"block segments with an empty tail", {64, 128, 0}},
      {"block segments with a 56-byte tail", {128, 64, 56}},
      {"many blocks, then a long tail", {64 * 50, 4096 + 7}},
  };
  for (size_t piece : {1u, 7u, 64u, 100u, 1u << 20}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      size_t total = 0;
      for (size_t n : c.segments) total += n;
      const std::string data = qvtest::bytesOf(total, static_cast<unsigned>(total + piece));
      Sha256Twin twin = *Sha256Twin::make();
      twin.update(nullptr, 0);  // nothing fed is no fault
      size_t at = 0;
      for (size_t n : c.segments) {
        for (size_t done = 0; done < n;) {
          const size_t k = std::min(piece, n - done);
          twin.update(data.data() + at + done, k);
          done += k;
        }
        EXPECT_EQ(toHex(twin.cut()), sha256Hex(std::string_view(data).substr(at, n)));
        at += n;
      }
      EXPECT_EQ(toHex(twin.whole()), sha256Hex(data));
    }
  }
}

}  // namespace
}  // namespace qv
