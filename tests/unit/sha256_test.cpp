#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/sha256.h"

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

// What is left to read from a descriptor: the bytes after its position,
// across more than one read.
TEST(Sha256, OfAnOpenDescriptorFromItsPosition) {
  const int fd = ::memfd_create("sha256-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string data(3 << 20, 'x');
  data[12345] = 'y';
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::lseek(fd, 10, SEEK_SET), 10);
  auto d = sha256Fd(fd, "memfd");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, sha256Hex(std::string_view(data).substr(10)));
  ::close(fd);

  auto closed = sha256Fd(fd, "the closed file");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message().rfind("the closed file: ", 0), 0u) << closed.error().message();
}

}  // namespace
}  // namespace qv
