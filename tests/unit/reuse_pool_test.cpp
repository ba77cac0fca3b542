// The reusable-object pool: what it hands out again, what its rule makes it
// free, and the lease that hands an object back.
#include <gtest/gtest.h>

#include <memory>

#include "core/reuse_pool.h"
#include "local/prefix_digest.h"

namespace qv {
namespace {

struct Thing {
  explicit Thing(int* freed) : freed(freed) {}
  ~Thing() { ++*freed; }
  int* freed;
  bool grown = false;
};

TEST(ReusePool, KeepsWhatItsRuleAllowsAndFreesTheRest) {
  int made = 0, freed = 0;
  // At most two idle, and never one that grew (a decoder's oversized window).
  ReusePool<Thing> pool(
      [&] {
        ++made;
        return std::make_unique<Thing>(&freed);
      },
      [](const std::unique_ptr<Thing>& t, size_t idle) { return !t->grown && idle < 2; });

  auto a = pool.take(), b = pool.take(), c = pool.take(), g = pool.take();
  Thing *pa = a.get(), *pb = b.get();
  g->grown = true;
  pool.give(std::move(g));
  EXPECT_EQ(freed, 1) << "a grown one is freed at once";
  pool.give(std::move(a));
  pool.give(std::move(b));
  pool.give(std::move(c));
  EXPECT_EQ(freed, 2) << "the third beyond two idle is freed";
  pool.give(nullptr);

  // The last kept comes out first, then the other, then a new one.
  auto out1 = pool.take(), out2 = pool.take();
  EXPECT_EQ(out1.get(), pb);
  EXPECT_EQ(out2.get(), pa);
  EXPECT_EQ(made, 4);
  auto fresh = pool.take();
  EXPECT_EQ(made, 5);

  pool.give(std::move(out1));
  pool.give(std::move(out2));
  pool.clear();
  EXPECT_EQ(freed, 4) << "clear frees what lies idle";
}

TEST(ReusePool, ALeaseHandsItsObjectBack) {
  int freed = 0;
  ReusePool<Thing> pool([&] { return std::make_unique<Thing>(&freed); });
  Thing* first = nullptr;
  {
    auto lease = pool.lease();
    first = &*lease;
  }
  EXPECT_EQ(freed, 0);
  EXPECT_EQ(pool.lease().operator->(), first);
}

// Part buffers are arrays of the size the pool was made for.
TEST(ReusePool, PartBuffersComeBackForTheNextPart) {
  PartBuffers buffers(1 << 16);
  EXPECT_EQ(buffers.size(), size_t{1} << 16);
  std::unique_ptr<char[]> b = buffers.take();
  ASSERT_TRUE(b);
  b[(1 << 16) - 1] = 'x';
  char* p = b.get();
  buffers.give(std::move(b));
  std::unique_ptr<char[]> again = buffers.take();
  EXPECT_EQ(again.get(), p);
  EXPECT_EQ(again[(1 << 16) - 1], 'x');
}

}  // namespace
}  // namespace qv
