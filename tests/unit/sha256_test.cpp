#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hash/sha256.h"
#include "hash/sha256_lanes.h"
#include "hash/sha256_twin.h"
#include "support/test_bytes.h"

namespace qv {
namespace {

TEST(Sha256, DigestSyntax) {
  const std::string good = sha256Hex("abc");
  EXPECT_EQ(good, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(isLowerHexDigest(good));
  std::string upper = good, longer = good, nonHex(64, 'a');
  upper[0] = 'B';
  longer.push_back('0');
  nonHex[63] = 'g';
  for (const std::string& bad : {upper, good.substr(1), longer, nonHex, std::string()})
    EXPECT_FALSE(isLowerHexDigest(bad)) << bad;
}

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
