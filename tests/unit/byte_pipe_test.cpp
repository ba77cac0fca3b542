/*
 * Exercises a pipe that passes bytes from a writing thread to a reading one without storing them:
 * a write stays blocked until readers have taken its last byte. The tests follow data through
 * small reads, then the ways a transfer ends: closeWrite with or without an error, closeRead, and
 * a stop token on either side.
 */
#include "engine/byte_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Reads until the end (0 bytes) or an error, and returns what arrived before it. Without e, an
// error looks the same as a normal end.
std::string drain(BytePipe& p, size_t step, Error* e = nullptr) {
  std::string got;
  char buf[64];
  for (;;) {
    auto r = p.read({}, buf, std::min(step, sizeof buf));
    if (!r) {
      if (e) *e = r.error();
      return got;
    }
    if (*r == 0) return got;
    got.append(buf, *r);
  }
}

TEST(BytePipe, CarriesWritesInOrderThroughSmallReads) {
  BytePipe p;
  std::jthread w([&] {
    for (int i = 0; i < 50; ++i) {
      std::string s = "chunk" + std::to_string(i) + ";";
      ASSERT_TRUE(p.write({}, s.data(), s.size()));
    }
    // Without this, drain would wait forever for more bytes after the last chunk.
    p.closeWrite();
  });
  std::string want;
  for (int i = 0; i < 50; ++i) want += "chunk" + std::to_string(i) + ";";
  EXPECT_EQ(drain(p, 3), want);
}

TEST(BytePipe, AWriteReturnsOnlyOnceEverythingWasTaken) {
  BytePipe p;
  std::atomic<bool> returned{false};
  std::jthread w([&] {
    std::string s(10, 'x');
    EXPECT_TRUE(p.write({}, s.data(), s.size()));
    returned = true;
  });
  char buf[4];
  ASSERT_EQ(p.read({}, buf, 4).value(), 4u);
  ASSERT_EQ(p.read({}, buf, 4).value(), 4u);
  // Gives a write that returned too early the time to set the flag.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());  // two bytes still on offer: no buffer took them
  ASSERT_EQ(p.read({}, buf, 4).value(), 2u);
  // The last read can finish before the writer thread sets the flag, so join first.
  w.join();
  EXPECT_TRUE(returned.load());
}

TEST(BytePipe, TheWritersErrorReachesTheReader) {
  BytePipe p;
  std::jthread w([&] {
    ASSERT_TRUE(p.write({}, "abc", 3));
    p.closeWrite(Error("tar: entry short"));
  });
  Error e;
  EXPECT_EQ(drain(p, 64, &e), "abc");
  EXPECT_EQ(e.message(), "tar: entry short");
}

TEST(BytePipe, ClosingTheReadEndStopsABlockedWriter) {
  BytePipe p;
  Status st;
  std::jthread w([&] { st = p.write({}, "abcdef", 6); });
  char buf[2];
  ASSERT_EQ(p.read({}, buf, 2).value(), 2u);
  // Four of the six bytes are still on offer here, so the writer is blocked and must be woken with
  // an error that is not a cancellation.
  p.closeRead();
  w.join();
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().isCancelled());
  EXPECT_FALSE(p.write({}, "x", 1));  // and every later write
}

TEST(BytePipe, CancellationEndsBothWaits) {
  {
    BytePipe p;
    std::stop_source s;
    Status st;
    std::jthread w([&] { st = p.write(s.get_token(), "abc", 3); });
    std::this_thread::sleep_for(20ms);
    s.request_stop();
    w.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().isCancelled());
    char buf[4];
    // Closing first lets the read below return at once: 0 if the offer was withdrawn, 3 if "abc"
    // had stayed behind.
    p.closeWrite();
    EXPECT_EQ(p.read({}, buf, 4).value(), 0u);  // the withdrawn bytes are gone
  }
  {
    BytePipe p;
    std::stop_source s;
    Result<size_t> r;
    std::jthread rd([&] {
      char buf[4];
      r = p.read(s.get_token(), buf, 4);
    });
    std::this_thread::sleep_for(20ms);
    s.request_stop();
    rd.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isCancelled());
  }
}

}  // namespace
}  // namespace qv
