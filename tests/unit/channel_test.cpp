/*
 * Tests a channel on which send waits for a receiver to take the item and reports whether that
 * happened. Closing or a fired stop token ends a wait on either side: send then gives false and
 * receive gives an empty optional. Results are written by the worker threads into plain locals, so
 * each test joins those threads before it checks them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "engine/channel.h"

namespace qv {
namespace {

TEST(Chan, HandsOverInOrderThenCloses) {
  Chan<int> ch;
  std::vector<bool> results;
  std::jthread sender([&] {
    for (int i = 0; i < 5; ++i) results.push_back(ch.send({}, i));
    ch.close();
  });
  std::vector<int> got;
  while (auto v = ch.receive()) got.push_back(*v);
  sender.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(results, std::vector<bool>(5, true));
  EXPECT_FALSE(ch.receive().has_value());
  EXPECT_FALSE(ch.send({}, 9));
}

// The flag is set just before send, so the stop may arrive before or during the wait. Both orders
// must give false, since nobody receives yet.
TEST(Chan, CancelledOfferIsWithdrawn) {
  Chan<int> ch;
  std::stop_source stop;
  std::atomic<bool> offered{false};
  bool sent = true;
  std::jthread sender([&] {
    offered = true;
    sent = ch.send(stop.get_token(), 1);
  });
  while (!offered) std::this_thread::yield();
  stop.request_stop();
  sender.join();
  EXPECT_FALSE(sent);
  // The withdrawn item never reaches a receiver; the next offer does.
  std::jthread next([&] { ch.send({}, 2); });
  EXPECT_EQ(ch.receive(), std::optional<int>(2));
}

TEST(Chan, CloseWakesWaitingSendersAndReceivers) {
  Chan<int> a, b;
  // Both results start with the opposite of what is expected, so a call that changed nothing would
  // show up. The closes may also run before the threads begin to wait.
  bool sent = true;
  std::optional<int> got = 5;
  std::jthread sender([&] { sent = a.send({}, 1); });
  std::jthread receiver([&] { got = b.receive(); });
  a.close();
  b.close();
  sender.join();
  receiver.join();
  EXPECT_FALSE(sent);
  EXPECT_FALSE(got.has_value());
}

TEST(Chan, ReceiveEndsOnCancellation) {
  Chan<int> ch;
  std::stop_source stop;
  std::optional<int> got = 5;
  std::jthread receiver([&] { got = ch.receive(stop.get_token()); });
  stop.request_stop();
  receiver.join();
  EXPECT_FALSE(got.has_value());
}

TEST(Chan, ManySendersManyReceiversDeliverEachItemOnce) {
  Chan<int> ch;
  const int perSender = 500;
  // One counter per item: sender s uses numbers s * 500 + i, so sender 3 ends at 1999. A lost item
  // leaves 0, a doubled one 2.
  std::vector<std::atomic<int>> seen(4 * perSender);
  {
    std::vector<std::jthread> receivers;
    for (int r = 0; r < 3; ++r)
      receivers.emplace_back([&] {
        while (auto v = ch.receive()) ++seen[*v];
      });
    {
      std::vector<std::jthread> senders;
      for (int s = 0; s < 4; ++s)
        senders.emplace_back([&, s] {
          for (int i = 0; i < perSender; ++i) ASSERT_TRUE(ch.send({}, s * perSender + i));
        });
    }
    // The inner scope has joined the senders by now, so no send can meet a closed channel. The
    // close is what ends the receivers' loops; without it the outer scope would never finish
    // joining them.
    ch.close();
  }
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

}  // namespace
}  // namespace qv
