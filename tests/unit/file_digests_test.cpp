// The hash pass of a large upload: one read gives the whole file's digest
// and each part's, with the file's length held to the size it was listed
// with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hash/sha256.h"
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
                              int64_t maxParts = kNoLimit, HashWay way = HashWay::fastest) {
  auto f = localFileSystem().open(path, OpenMode::readRegular);
  if (!f) return std::unexpected(f.error());
  return hashWholeAndParts(**f, size, partSize, maxParts, {}, way);
}

// Part sizes on block edges take the twin hasher where the CPU has one;
// the others, and `separate`, two hashers. Both must give the plain digests.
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
  for (HashWay way : {HashWay::fastest, HashWay::separate}) {
    for (const auto& c : cases) {
      const std::string data = qvtest::bytesOf(c.size, static_cast<unsigned>(c.size));
      const std::string path = t.file("f", data);
      SCOPED_TRACE(std::string(c.name) + (way == HashWay::separate ? ", separate" : ""));
      auto d = digestsOf(path, static_cast<int64_t>(c.size), c.partSize, kNoLimit, way);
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
  for (HashWay way : {HashWay::fastest, HashWay::separate}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.listed);
      auto d = digestsOf(path, c.listed, 1 << 20, kNoLimit, way);
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), "read " + path + ": " + c.error);
    }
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
