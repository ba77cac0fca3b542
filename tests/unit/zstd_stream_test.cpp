/*
 * Runs data through the zstd encoder and decoder and compares what comes back, then feeds the
 * decoder damaged streams and both sides failing callbacks. The decoder pulls compressed bytes
 * from a source callback, and the encoder pushes its output into a sink callback. An error from
 * either callback must reach the caller with its message unchanged. Input comes from seeded
 * generators, so a failure repeats with the same bytes.
 */
#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "archive/zstd_stream.h"
#include "support/archive_data.h"

namespace qv::archive {
namespace {

// Twenty equally likely letters carry about 4.3 bits each, so a byte shrinks to little more than
// half: enough for the size check below, while the compressed stream stays long enough to cut and
// damage.
std::string randomText(size_t n, unsigned seed) {
  // Half-compressible: words from a small alphabet.
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (auto& c : s) c = static_cast<char>('a' + rng() % 20);
  return s;
}

using qvtest::unzstd;
using qvtest::zstdOf;

TEST(ArchiveZstd, RoundTripWithClientSettings) {
  // 5 MiB is more than the 4 MiB window expected below, so the data does not fit in one window.
  std::string data = randomText(5 << 20, 1);
  std::string z = zstdOf(data);
  ASSERT_LT(z.size(), data.size());
  auto back = unzstd(z);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, data);

  ZSTD_frameHeader h{};
  // Zero means the header was read whole; a positive result would ask for more bytes. The content
  // size is unknown because a streaming encoder starts the frame before it has seen the end of the
  // data.
  ASSERT_EQ(ZSTD_getFrameHeader(&h, z.data(), z.size()), 0u);
  EXPECT_EQ(h.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(h.windowSize, 4u << 20);
  EXPECT_EQ(h.checksumFlag, 1u);
  EXPECT_EQ(h.frameType, ZSTD_frame);
}

TEST(ArchiveZstd, EmptyInputMakesAValidFrame) {
  // No input still gives a frame, which decodes to nothing. A stream of no bytes at all is an
  // error, as the damaged cases show.
  std::string z = zstdOf("");
  auto back = unzstd(z);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "");
}

TEST(ArchiveZstd, SingleThreadedSettings) {
  std::string data = randomText(100000, 2);
  auto back = unzstd(zstdOf(data, ZstdSettings{.level = 3, .workers = 0, .windowLog = 20}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
}

TEST(ArchiveZstd, ConcatenatedFramesAreOneStream) {
  std::string a = randomText(3000, 3), b = randomText(5000, 4);
  // The end of the first frame must not be taken for the end of the stream, or only a would come
  // back.
  auto back = unzstd(zstdOf(a) + zstdOf(b));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, a + b);
}

TEST(ArchiveZstd, DamagedStreamsFail) {
  std::string data = randomText(1 << 20, 5);
  std::string z = zstdOf(data);
  struct Case {
    const char* name;
    std::string stream;
  };
  std::string corrupt = z;
  corrupt[z.size() / 2] ^= 0x55;
  std::string badSum = z;
  // The frame ends with its checksum, so this flips a bit there and leaves the compressed data
  // whole: only comparing the checksum can find it.
  badSum[z.size() - 1] ^= 0x01;
  std::string garbageAfter = z + "not zstd";
  Case cases[] = {
      {"truncated", z.substr(0, z.size() - 10)},
      {"truncated to its header", z.substr(0, 6)},
      {"corrupted", corrupt},
      {"bad checksum", badSum},
      {"empty", ""},
      {"not zstd", "hello world, this is plain text"},
      {"garbage after the frame", garbageAfter},
  };
  for (const auto& c : cases) {
    auto r = unzstd(c.stream);
    EXPECT_FALSE(r) << c.name;
    if (!r) {
      EXPECT_NE(r.error().message().find("zstd"), std::string::npos)
          << c.name << ": " << r.error().message();
    }
  }
}

// Decoders reuse the contexts of decoders that are gone: a context left
// mid-frame, or failed on damaged bytes, must decode the next stream as a
// fresh one would.
TEST(ArchiveZstd, ADecoderAfterAnAbandonedOrFailedOneStartsClean) {
  const std::string first = randomText(1 << 20, 6), next = randomText(300000, 7);
  const std::string z = zstdOf(first);
  std::string corrupt = z;
  corrupt[z.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    std::string stream;
    size_t readBytes;  // how much of it is read before the decoder goes
  };
  const Case cases[] = {
      {"abandoned mid-frame", z, 100000},
      {"failed on damage", corrupt, SIZE_MAX},
  };
  for (const auto& c : cases) {
    {
      // The source hands out the stream from this position and returns 0 at its end. The inner
      // block destroys the decoder before the next one is made, which is what lets its context be
      // reused.
      size_t at = 0;
      ZstdDecoder dec([&](char* b, size_t n) -> Result<size_t> {
        const size_t k = std::min(n, c.stream.size() - at);
        std::copy_n(c.stream.data() + at, k, b);
        at += k;
        return k;
      });
      std::string got;
      char b[4096];
      while (got.size() < c.readBytes) {
        auto r = dec.read(b, sizeof b);
        // A failed read just ends the loop: the damaged case is meant to fail here, and only the
        // decoder that follows is judged.
        if (!r || *r == 0) break;
        got.append(b, *r);
      }
    }
    auto back = unzstd(zstdOf(next));
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, next) << c.name;
  }
}

TEST(ArchiveZstd, SourceErrorIsPassedOn) {
  ZstdDecoder dec(
      [](char*, size_t) -> Result<size_t> { return std::unexpected(Error("network gone")); });
  char b[10];
  auto r = dec.read(b, sizeof b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "network gone");
}

TEST(ArchiveZstd, SinkErrorStopsTheEncoder) {
  int calls = 0;
  ZstdEncoder enc(
      [&](const char*, size_t) -> Status {
        ++calls;
        return std::unexpected(Error("pipe closed"));
      },
      ZstdSettings{.workers = 0});
  std::string data = randomText(4 << 20, 6);
  Status st = enc.write(data.data(), data.size());
  // The encoder may hold output back, so the sink's error can show in write or only in finish;
  // either will do.
  if (st) st = enc.finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "pipe closed");
  // The failure lasts: even one more byte is refused after it.
  EXPECT_FALSE(enc.write("x", 1));
}

}  // namespace
}  // namespace qv::archive
