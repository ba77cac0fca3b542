// The hash pass of a large upload: one read gives the whole file's digest
// and each part's, with the file's length held to the size it was listed
// with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hash/sha256.h"
#include "hash/sha256_lanes.h"
#include "local/file_digests.h"
#include "support/tempdir.h"
#include "support/test_bytes.h"

namespace qv {
namespace {

using qvtest::TempDir;

constexpr int64_t kNoLimit = 1 << 30;

// The digest of each partSize piece of data, done the plain way.
std::vector<std::string> partsOf(const std::string& data, int64_t partSize) {
  std::vector<std::string> out;
  for (size_t at = 0; at < data.size(); at += static_cast<size_t>(partSize))
    out.push_back(sha256Hex(std::string_view(data).substr(at, static_cast<size_t>(partSize))));
  return out;
}

std::vector<std::string> hexOf(const std::vector<Sha256Digest>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(toHex(d));
  return out;
}

Result<FileDigests> digestsOf(const std::string& path, int64_t size, int64_t partSize,
                              int64_t maxParts = kNoLimit, const HashWay& way = {}) {
  auto f = localFileSystem().open(path, OpenMode::readRegular);
  if (!f) return std::unexpected(f.error());
  return hashWholeAndParts(**f, size, partSize, maxParts, {}, way);
}

// Every way of taking the digests: the fastest (twin hashers with SHA
// extensions and parts on block edges, else the lanes or two hashers),
// two plain hashers, the lanes where the CPU can run them; from the map
// (in small windows too, so that parts and blocks straddle them) and from
// reads. All must give the plain digests.
// Writes data to dir/name under t through the product's own file system,
// which takes UTF-8 names on every system (TempDir::file goes through the
// narrow code page on Windows).
std::string putFile(const TempDir& t, const std::string& dir, const std::string& name,
                    const std::string& data) {
  const std::string folder = t.str() + "/" + dir;
  EXPECT_TRUE(localFileSystem().makeFolders(folder));
  auto f = localFileSystem().open(folder + "/" + name, OpenMode::truncate);
  EXPECT_TRUE(f) << f.error().message();
  if (f) {
    EXPECT_TRUE((*f)->writeAll(data.data(), data.size()));
  }
  return folder + "/" + name;
}

HashWay wayOf(HashWay::Hashers h, bool reads = false, size_t window = 0) {
  HashWay w;
  w.hashers = h;
  w.reads = reads;
  w.window = window;
  return w;
}

struct Way {
  const char* name;
  HashWay way;
};
std::vector<Way> allWays() {
  using H = HashWay::Hashers;
  return {
      {"fastest", wayOf(H::fastest)},
      {"fastest from reads", wayOf(H::fastest, true)},
      {"fastest, windows of 64 KiB", wayOf(H::fastest, false, 64 << 10)},
      {"plain", wayOf(H::plain)},
      {"plain from reads", wayOf(H::plain, true)},
      {"lanes", wayOf(H::lanes)},
      {"lanes, windows of 64 KiB", wayOf(H::lanes, false, 64 << 10)},
  };
}

TEST(FileDigests, WholeAndPartsFromOneRead) {
  TempDir t;
  // Sizes and part sizes around the pieces a read takes (256 KiB), around
  // part ends and around 64-byte blocks.
  struct Case {
    const char* name;
    size_t size;
    int64_t partSize;
  } cases[] = {
      {"parts end inside pieces, a short last part", (3 << 20) + 12345, (1 << 20) - 7},
      {"parts end on piece ends", 4 << 20, 1 << 20},
      {"block-edge parts across piece ends, a short last part", (3 << 20) + 100, 3 * 65536 + 64},
      {"parts of one block, a last part of one byte", 64 * 20 + 1, 64},
      {"block-edge parts, a last part of 63 bytes", 192 * 7 + 63, 192},
      {"block-edge parts, a last part of 56 bytes (padding takes a block more)", 128 * 3 + 56, 128},
      {"parts of a few bytes", 1000, 7},
      {"one part exactly", 5000, 5000},
      {"one part, shorter than the part size", 4999, 5000},
      {"an empty file has no parts", 0, 1000},
  };
  for (const Way& w : allWays()) {
    for (const auto& c : cases) {
      const std::string data = qvtest::bytesOf(c.size, static_cast<unsigned>(c.size));
      const std::string path = t.file("f", data);
      SCOPED_TRACE(std::string(c.name) + ", " + w.name);
      auto d = digestsOf(path, static_cast<int64_t>(c.size), c.partSize, kNoLimit, w.way);
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->whole, sha256Hex(data));
      EXPECT_EQ(hexOf(d->parts), partsOf(data, c.partSize));
      EXPECT_EQ(d->partSize, c.size == 0 ? 0 : c.partSize);
    }
  }
}

TEST(FileDigests, NoPartDigestsWhenTheyCannotServe) {
  TempDir t;
  const std::string data = qvtest::bytesOf(10000, 3);
  const std::string path = t.file("f", data);
  struct Case {
    const char* name;
    int64_t partSize, maxParts;
  } cases[] = {
      {"no part size", 0, kNoLimit},
      {"more parts than allowed", 100, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = digestsOf(path, 10000, c.partSize, c.maxParts);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->whole, sha256Hex(data));
    EXPECT_TRUE(d->parts.empty());
    EXPECT_EQ(d->partSize, 0);
  }
  auto atLimit = digestsOf(path, 10000, 100, 100);
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->parts.size(), 100u);
}

// A file that is not the size it was listed with has changed since: its
// digest would announce an upload that cannot complete.
TEST(FileDigests, ALengthOtherThanListedIsAnError) {
  TempDir t;
  const std::string path = t.file("f", qvtest::bytesOf(3 << 20, 5));
  struct Case {
    int64_t listed;
    const char* error;
  } cases[] = {
      {(3 << 20) + 1, "the file is shorter than when it was listed"},
      {(3 << 20) - 1, "the file has grown since it was listed"},
      {1, "the file has grown since it was listed"},
  };
  for (const Way& w : allWays()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.listed) + ", " + w.name);
      auto d = digestsOf(path, c.listed, 1 << 20, kNoLimit, w.way);
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), "read " + path + ": " + c.error);
    }
  }
}

// The parts of a file without SHA extensions go through the vector lanes,
// lanes() consecutive parts side by side, beside one pass for the whole
// file over the same mapped bytes. Groups of every fill: part counts of
// one group less one, one group, one more, a last group of half the lanes
// (still the lanes) and of fewer (plain hashers), short last parts, and
// windows holding one or several groups.
TEST(FileDigests, PartsInTheLanesMatchPlainDigests) {
  std::unique_ptr<Sha256Lanes> probe = Sha256Lanes::make(Sha256Lanes::Width::avx512);
  if (!probe) probe = Sha256Lanes::make(Sha256Lanes::Width::avx2);
  if (!probe) GTEST_SKIP() << "this CPU cannot run the SHA-256 lanes (no AVX2)";
  const int64_t l = static_cast<int64_t>(probe->lanes());
  TempDir t;
  constexpr int64_t kPart = 8192;
  struct Case {
    const char* name;
    int64_t size;
    size_t window;  // 0: the default
  } cases[] = {
      {"lanes - 1 parts", (l - 1) * kPart, 0},
      {"one group", l * kPart, 0},
      {"one group and a part", (l + 1) * kPart, 0},
      {"one group and a short part", l * kPart + 1, 0},
      {"a last group of half the lanes, short", (l + l / 2) * kPart - 63, 0},
      {"a last group of fewer than half, short", (2 * l + l / 2 - 1) * kPart - 56, 0},
      {"groups and an odd tail, one group a window", (3 * l + 3) * kPart + 1000,
       static_cast<size_t>(l * kPart)},
      {"groups and an odd tail, two groups a window", (5 * l + 1) * kPart + 4097,
       static_cast<size_t>(2 * l * kPart + 4096)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data =
        qvtest::bytesOf(static_cast<size_t>(c.size), static_cast<unsigned>(c.size));
    const std::string path = putFile(t, "données €", "大きい – файл.bin", data);
    auto d =
        digestsOf(path, c.size, kPart, kNoLimit, wayOf(HashWay::Hashers::lanes, false, c.window));
    ASSERT_TRUE(d) << d.error().message();
    if (d->method.ends_with("from reads")) GTEST_SKIP() << "no memory maps on this system";
    EXPECT_EQ(d->method, "lanes from map");
    EXPECT_EQ(d->whole, sha256Hex(data));
    EXPECT_EQ(hexOf(d->parts), partsOf(data, kPart));
  }
}

// A file truncated by another hand while it is mapped: its pages past the
// new end fault when touched. That is the ordinary error of a file shorter
// than listed, whichever hashers touch them, and the process lives on.
TEST(FileDigests, AFileTruncatedUnderItsMapIsShorterNotACrash) {
  TempDir t;
  constexpr int64_t kSize = 1 << 20;
  const std::string data = qvtest::bytesOf(kSize, 9);
  using H = HashWay::Hashers;
  struct Case {
    const char* name;
    H hashers;
    int64_t partSize;
    int64_t at;     // cut at the mapping of the first window from here
    int64_t cutTo;  // the length it is cut to
  } cases[] = {
      {"fastest, cut inside the window", H::fastest, 1 << 16, 256 << 10, (256 << 10) + (44 << 10)},
      {"fastest, cut to nothing", H::fastest, 1 << 16, 0, 0},
      {"plain", H::plain, 1 << 16, 512 << 10, 520 << 10},
      {"one digest only", H::fastest, 0, 128 << 10, 130 << 10},
      {"lanes", H::lanes, 1 << 14, 256 << 10, 300 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = putFile(t, "dossier ü", "切り詰め – ф.bin", data);
    auto f = localFileSystem().open(path, OpenMode::readRegular);
    ASSERT_TRUE(f);
    auto cutter = localFileSystem().open(path, OpenMode::readWrite);
    ASSERT_TRUE(cutter);
    bool mapped = false, cut = false;
    HashWay way = wayOf(c.hashers, false, 64 << 10);
    way.mapped = [&](int64_t off) {
      mapped = true;
      if (!cut && off >= c.at) cut = static_cast<bool>((*cutter)->setLength(c.cutTo));
    };
    auto d = hashWholeAndParts(**f, kSize, c.partSize, kNoLimit, {}, way);
    if (!mapped) GTEST_SKIP() << "no memory maps on this system";
    ASSERT_TRUE(cut);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(),
              "read " + path + ": the file is shorter than when it was listed");
  }
}

TEST(FileDigests, ACancelledPassEndsWithTheCancellation) {
  TempDir t;
  const std::string path = t.file("f", qvtest::bytesOf(1 << 20, 6));
  auto f = localFileSystem().open(path, OpenMode::readRegular);
  ASSERT_TRUE(f);
  std::stop_source stop;
  stop.request_stop();
  auto d = hashWholeAndParts(**f, 1 << 20, 1000, kNoLimit, stop.get_token());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().isCancelled());
}

}  // namespace
}  // namespace qv
