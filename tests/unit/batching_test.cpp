// How a transfer's small files form batches, and how its workers are
// shared between batches and parts.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "transfer/batching.h"
#include "transfer/part_runner.h"

namespace qv {
namespace {

TEST(FormBatches, Table) {
  using V = std::vector<int64_t>;
  auto id = [](int64_t x) { return x; };
  struct Case {
    V sizes;
    int64_t maxBytes, maxFiles;
    std::vector<V> want;
  } cases[] = {
      {{60, 50, 10, 10, 10, 200}, 100, 3, {{60}, {50, 10, 10}, {10}, {200}}},
      {{60, 30, 20, 5, 5, 5, 5}, 100, 3, {{60, 30}, {20, 5, 5}, {5, 5}}},
      {{1, 2, 3}, 100, 0, {{1}, {2}, {3}}},
      {{}, 100, 3, {}},
      {{500, 1}, 100, 10, {{500}, {1}}},
      // Sizes from a hostile manifest: their sum passes 64 bits.
      {{4, INT64_MAX - 1, INT64_MAX - 1}, INT64_MAX, 10, {{4}, {INT64_MAX - 1}, {INT64_MAX - 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(formBatches(c.sizes, c.maxBytes, c.maxFiles, id), c.want);
  EXPECT_EQ(partWorkers(1), 2);
  EXPECT_EQ(partWorkers(3), 2);
  EXPECT_EQ(partWorkers(6), 3);
  EXPECT_EQ(partWorkers(9), 4);
}

// What a pull keeps ahead of its digest: a part for every worker and one
// more, within 32 MiB and 256 MiB, whatever the part size.
TEST(PartRunner, KeepAheadGrowsWithTheWorkersWithinItsBounds) {
  constexpr int64_t MiB = 1 << 20;
  struct Case {
    int64_t workers, partSize, want;
  } cases[] = {
      {6, 8 * MiB, 56 * MiB},        // 6 workers of 3 streams, and one part
      {1, 8 * MiB, 40 * MiB},        // the least crew: 2 streams
      {12, 8 * MiB, 104 * MiB},      // more workers, more ahead
      {6, 64 * 1024, 32 * MiB},      // small parts: the floor
      {64, 16 * MiB, 256 * MiB},     // the ceiling
      {6, INT64_MAX, 256 * MiB},     // a part size that would overflow
      {100000, 1 * MiB, 256 * MiB},  // so would a crew that large
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workers);
    EXPECT_EQ(keepAheadFor(c.workers, c.partSize), c.want);
  }
}

}  // namespace
}  // namespace qv
