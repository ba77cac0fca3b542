// Memory maps of a file and the guard around touching them: a page that
// the file no longer has faults, and inside a guarded run that fault is a
// false return, not the end of the process.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "platform/file_map.h"
#include "platform/fs.h"
#include "support/tempdir.h"
#include "support/test_bytes.h"

namespace qv {
namespace {

using qvtest::TempDir;

// Touches every page of the map; the sum keeps the loads.
struct Toucher {
  const FileMap* map;
  unsigned sum = 0;
  void operator()() {
    for (size_t at = 0; at < map->size(); at += 4096)
      sum += static_cast<unsigned char>(map->data()[at]);
  }
};

class FileMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("карта €/文件 – m.bin", qvtest::bytesOf(kSize, 4));
    auto f = localFileSystem().open(path_, OpenMode::readRegular);
    ASSERT_TRUE(f);
    file_ = std::move(*f);
  }
  void cutTo(int64_t n) {
    auto w = localFileSystem().open(path_, OpenMode::readWrite);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->setLength(n));
  }
  static constexpr size_t kSize = 256 << 10;
  TempDir dir_;
  std::string path_;
  std::unique_ptr<File> file_;
};

TEST_F(FileMapTest, MapsTheRangeItIsAskedFor) {
  auto m = mapForReading(*file_, 64 << 10, 64 << 10);
  if (!m) GTEST_SKIP() << "no memory maps on this system";
  const std::string want = qvtest::bytesOf(kSize, 4).substr(64 << 10, 64 << 10);
  Toucher touch{&*m};
  EXPECT_TRUE(runMapGuarded(touch));
  EXPECT_EQ(std::string(m->data(), m->size()), want);
  // Offsets off the alignment, and wrapped files, give no map.
  EXPECT_FALSE(mapForReading(*file_, 1, 100));
  FileWrapper wrapped(std::move(file_));
  EXPECT_FALSE(mapForReading(wrapped, 0, 100));
}

// The handler jumps back with the signal mask restored: a second fault is
// caught like the first (were SIGBUS left blocked, the system would kill
// the process at it).
TEST_F(FileMapTest, AFaultInAGuardedRunIsAFalseReturnEveryTime) {
  auto m = mapForReading(*file_, 0, kSize);
  if (!m) GTEST_SKIP() << "no memory maps on this system";
  cutTo(100 << 10);
  for (int i = 0; i < 3; ++i) {
    Toucher touch{&*m};
    EXPECT_FALSE(runMapGuarded(touch)) << "run " << i;
  }
  // Pages the file still has read as ever.
  auto kept = mapForReading(*file_, 0, 96 << 10);
  ASSERT_TRUE(kept);
  Toucher touch{&*kept};
  EXPECT_TRUE(runMapGuarded(touch));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's own handler takes a fault outside a guarded run, reports it
// and ends the process its own way; the sanitized runs look for such
// reports, so there this case cannot be run.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Outside a guarded run a fault keeps its ordinary effect.
TEST_F(FileMapTest, AFaultOutsideAGuardedRunStillKills) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer takes faults outside a guarded run";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto m = mapForReading(*file_, 0, kSize);
  if (!m) GTEST_SKIP() << "no memory maps on this system";
  Toucher warm{&*m};
  ASSERT_TRUE(runMapGuarded(warm));  // the handler is installed
  cutTo(0);
  EXPECT_EXIT(
      {
        Toucher touch{&*m};
        touch();
        std::exit(touch.sum == 12345 ? 3 : 0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
}  // namespace qv
