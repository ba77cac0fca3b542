#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hash/sha256.h"
#include "hash/sha256_lanes.h"
#include "support/test_bytes.h"

namespace qv {
namespace {

// Each width the CPU can run, against OpenSSL's digest of every message:
// fewer messages than lanes, every length around the block and padding
// edges, and long messages among short ones (lanes then take message after
// message while one runs on).
TEST(Sha256Lanes, MatchesPlainDigestsOfEveryMessage) {
  std::vector<std::string> lengths0to300, mixed, few;
  for (size_t n = 0; n <= 300; ++n)
    lengths0to300.push_back(qvtest::bytesOf(n, static_cast<unsigned>(n)));
  for (size_t i = 0; i < 100; ++i) {
    const size_t n = i % 10 == 0 ? 70000 + i : (i * 37) % 2000;
    mixed.push_back(qvtest::bytesOf(n, static_cast<unsigned>(i + 7)));
  }
  few = {"abc", "", std::string(1000, 'x')};
  int ran = 0;
  for (auto width : {Sha256Lanes::Width::avx2, Sha256Lanes::Width::avx512}) {
    std::unique_ptr<Sha256Lanes> lanes = Sha256Lanes::make(width);
    if (!lanes) continue;
    ++ran;
    for (const auto* set : {&lengths0to300, &mixed, &few}) {
      std::vector<std::string_view> msgs(set->begin(), set->end());
      std::vector<Sha256Digest> out(msgs.size());
      lanes->digests(msgs, out);
      for (size_t i = 0; i < msgs.size(); ++i)
        EXPECT_EQ(toHex(out[i]), sha256Hex(msgs[i]))
            << lanes->lanes() << " lanes, message " << i << " of " << msgs.size() << " ("
            << msgs[i].size() << " bytes)";
    }
    lanes->digests({}, {});  // nothing to do is no fault
  }
  if (ran == 0) GTEST_SKIP() << "this CPU has no vector lanes for SHA-256";
}

}  // namespace
}  // namespace qv
