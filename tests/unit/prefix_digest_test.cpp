// The digest that follows a part file as its parts land: whatever the order
// the parts come in, whatever of them is in memory and however a part grows,
// the result is the digest of the file's bytes, and the file is read back
// only for bytes that were not at hand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "hash/sha256.h"
#include "local/part_file.h"
#include "local/prefix_digest.h"
#include "support/fault_fs.h"
#include "support/tempdir.h"

namespace qv {
namespace {

using qvtest::FaultFs;
using qvtest::TempDir;

constexpr int64_t kPart = 1000;

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7 + seed * 17) % 251);
  return s;
}

// A part file of `bytes` in a temp folder, opened through a FaultFs that
// counts what is read back.
struct Fixture {
  explicit Fixture(std::string b) : bytes(std::move(b)) {
    auto d = fs.openFolder(tmp.str(), true);
    EXPECT_TRUE(d) << d.error().message();
    dir = std::move(*d);
    EXPECT_TRUE(pf.open(*dir, "f.quorvel-part", size()));
    EXPECT_TRUE(pf.writeAt(bytes.data(), bytes.size(), 0));
  }
  int64_t size() const { return static_cast<int64_t>(bytes.size()); }
  int64_t count() const { return (size() + kPart - 1) / kPart; }
  int64_t length(int64_t i) const { return std::min(kPart, size() - i * kPart); }
  // A buffer holding part i from byte `from` on, as a worker's would.
  std::unique_ptr<char[]> copyOf(int64_t i, int64_t from = 0) {
    std::unique_ptr<char[]> b = buffers.take();
    std::memcpy(b.get(), bytes.data() + i * kPart + from, static_cast<size_t>(length(i) - from));
    return b;
  }
  int64_t readBack() const { return fs.bytesRead("f.quorvel-part"); }
  std::string want() const { return sha256Hex(bytes.data(), bytes.size()); }

  TempDir tmp;
  FaultFs fs;
  std::unique_ptr<Folder> dir;
  PartFile pf;
  PartBuffers buffers{static_cast<size_t>(kPart)};
  std::string bytes;
};

TEST(PrefixDigest, AnyArrivalOrderGivesTheFilesDigestAndReadsBackOnlyWhatWasNotKept) {
  struct Case {
    std::vector<int64_t> order;
    int64_t keepParts;  // parts that may wait in memory
    bool withBytes;     // parts come with their bytes
    int64_t wantReadBack;
  } cases[] = {
      {{0, 1, 2, 3}, 0, true, 0},     // always next in line
      {{3, 2, 1, 0}, 4, true, 0},     // all wait in memory
      {{3, 2, 1, 0}, 0, true, 2500},  // none may wait: 1, 2 and 3 (of 500) are read back
      {{2, 0, 3, 1}, 4, true, 0},
      {{2, 0, 3, 1}, 1, true, 500},    // room for part 2 only: 3 is read back
      {{3, 1, 0, 2}, 2, true, 0},      // two wait at a time at most
      {{1, 3, 2, 0}, 4, false, 3500},  // no bytes at hand (a resume): every part is read back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.order) + " keep " + std::to_string(c.keepParts));
    Fixture f(pattern(3 * kPart + 500, 1));
    PrefixDigest d(f.pf, f.size(), kPart, f.count(), &f.buffers, c.keepParts * kPart);
    for (int64_t i : c.order) {
      if (c.withBytes)
        d.partDone(i, f.copyOf(i));
      else
        d.partDone(i);
    }
    Result<std::string> sha = d.finish();
    ASSERT_TRUE(sha) << sha.error().message();
    EXPECT_EQ(*sha, f.want());
    EXPECT_EQ(f.readBack(), c.wantReadBack);
  }
}

TEST(PrefixDigest, APartGrowsIntoTheDigestAndGoesOnAfterACut) {
  Fixture f(pattern(3 * kPart, 2));
  PrefixDigest d(f.pf, f.size(), kPart, f.count(), &f.buffers, 3 * kPart);
  const char* p0 = f.bytes.data();
  // Part 1 grows while part 0 is not in yet: nothing of it may be hashed
  // now, as the bytes after part 0's are still to come.
  d.grew(1, f.bytes.data() + kPart, 0, 600);
  // Part 0 grows in pieces, from the worker's buffer; an attempt is cut at
  // 300 and the next goes on from there with bytes 300.. in its buffer.
  d.grew(0, p0, 0, 100);
  d.grew(0, p0, 0, 300);
  d.grew(0, p0 + 300, 300, 800);
  // Part 2 lands meanwhile and waits in memory.
  d.partDone(2, f.copyOf(2));
  // Part 0's end: its worker's buffer holds bytes 300.. only.
  d.partDone(0, f.copyOf(0, 300), 300);
  d.partDone(1, f.copyOf(1));
  Result<std::string> sha = d.finish();
  ASSERT_TRUE(sha) << sha.error().message();
  EXPECT_EQ(*sha, f.want());
  EXPECT_EQ(f.readBack(), 0);
}

TEST(PrefixDigest, BytesNotAtHandAreReadBackAndNothingIsHashedOutOfTurn) {
  Fixture f(pattern(2 * kPart, 3));
  PrefixDigest d(f.pf, f.size(), kPart, f.count(), &f.buffers, 2 * kPart);
  d.grew(0, f.bytes.data(), 0, 200);
  // Part 1 reports bytes that differ from what the file will hold (its
  // worker went on and a retry wrote others): it is not next in line, so
  // none of them may enter the digest.
  const std::string stale(kPart, 'x');
  d.grew(1, stale.data(), 0, kPart);
  // Part 0 ends with only bytes 700.. in memory: 200..700 come from the file.
  d.partDone(0, f.copyOf(0, 700), 700);
  d.partDone(1);
  Result<std::string> sha = d.finish();
  ASSERT_TRUE(sha) << sha.error().message();
  EXPECT_EQ(*sha, f.want());
  EXPECT_EQ(f.readBack(), 500 + kPart);
}

TEST(PrefixDigest, WaitTurnHoldsAPartUntilTheDigestMovesOnOrGivesUp) {
  Fixture f(pattern(10 * kPart, 4));
  {
    PrefixDigest d(f.pf, f.size(), kPart, f.count(), &f.buffers, 2 * kPart);
    EXPECT_TRUE(d.waitTurn({}, 1, 2));  // within reach: no wait
    std::atomic<bool> through{false};
    std::jthread w([&] {
      EXPECT_TRUE(d.waitTurn({}, 5, 2));
      through = true;
    });
    for (int64_t i = 0; i < 3; ++i) d.partDone(i, f.copyOf(i));
    EXPECT_FALSE(through.load());  // 5 is still two past part 3
    d.partDone(3, f.copyOf(3));
    w.join();
    EXPECT_TRUE(through.load());
  }
  {
    // A part that failed for good: the file will not be finished and no
    // one waits for it.
    PrefixDigest d(f.pf, f.size(), kPart, f.count(), &f.buffers, kPart);
    std::jthread w([&] { EXPECT_TRUE(d.waitTurn({}, 9, 1)); });
    d.abandon();
    w.join();
    EXPECT_FALSE(d.finish());
  }
  {
    // Cancellation ends the wait.
    PrefixDigest d(f.pf, f.size(), kPart, f.count(), &f.buffers, kPart);
    std::stop_source stop;
    std::jthread w([&] { EXPECT_FALSE(d.waitTurn(stop.get_token(), 9, 1)); });
    stop.request_stop();
    w.join();
  }
}

}  // namespace
}  // namespace qv
