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

}  // namespace
}  // namespace qv
