// Which installed copies a package manager owns, on package databases made
// here: dpkg file lists naming files by path, and an rpm database file
// holding the programs' base names.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "commands/update_owner.h"
#include "support/tempdir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class UpdateOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    // Folders beyond Latin-1 and with spaces: the lists hold such paths.
    bin_ = dir_.dir("root – €/usr/bin");
    exe_ = dir_.file("root – €/usr/bin/quorvel", "the installed program");
    // Where /bin is a link to /usr/bin, a list may name either.
    dir_.symlink("usr/bin", "root – €/bin");
    dbs_.dpkgInfo = dir_.dir("dpkg/info");
    dbs_.rpmDirs = {dir_.dir("rpm")};
    dbs_.systemBinDirs = {bin_};
  }

  qvtest::TempDir dir_;
  std::string bin_, exe_;
  PackageDatabases dbs_;
};

TEST_F(UpdateOwner, DpkgListsNameTheSameFileOnly) {
  const std::string copy = dir_.file("home/Пётр 文件/quorvel", "a copy of one's own");
  struct Case {
    const char* name;
    std::string list;  // the lines of quorvel:amd64.list
    std::string exe;   // the copy asked about
    bool owned;
  } cases[] = {
      {"the list names the program", "/.\n/usr\n" + exe_ + "\n", exe_, true},
      {"the list names it through a linked folder", dir_.str("root – €/bin/quorvel") + "\n", exe_,
       true},
      {"the last line has no newline", "/usr/share\n" + exe_, exe_, true},
      {"another file of the same name", exe_ + "\n", copy, false},
      {"a longer name in the same folder", exe_ + "-old\n" + bin_ + "/xquorvel\n", exe_, false},
      {"no list names it", "", exe_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::writeFile(fs::path(dbs_.dpkgInfo) / "quorvel:amd64.list", c.list);
    auto owner = packageOwner(c.exe, dbs_);
    EXPECT_EQ(owner.has_value(), c.owned) << owner.value_or("(none)");
    if (c.owned && owner) {
      EXPECT_EQ(*owner, "the quorvel package (dpkg)");
    }
  }
}

TEST_F(UpdateOwner, AnRpmDatabaseNamesProgramsOfTheSystemFolders) {
  const std::string copy = dir_.file("opt/tools/quorvel", "a copy of one's own");
  const std::string name = std::string(1, '\0') + "quorvel" + std::string(1, '\0');
  // A string across the 64 KiB blocks the database is read in.
  const std::string straddling = std::string((1 << 16) - 4, 'x') + name;
  struct Case {
    const char* name;
    const char* file;   // the database file in the rpm folder
    std::string bytes;  // its content
    std::string exe;
    bool owned;
  } cases[] = {
      {"sqlite database", "rpmdb.sqlite", "header" + name + "quorvel.1.gz", exe_, true},
      {"its write-ahead log", "rpmdb.sqlite-wal", "log" + name, exe_, true},
      {"the older format", "Packages", name, exe_, true},
      {"across two blocks", "rpmdb.sqlite", straddling, exe_, true},
      {"outside the system folders", "rpmdb.sqlite", name, copy, false},
      {"only longer names", "rpmdb.sqlite", std::string("\0quorvel.1.gz\0xquorvel\0", 23), exe_,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dbs_.rpmDirs[0])) fs::remove(e.path());
    qvtest::writeFile(fs::path(dbs_.rpmDirs[0]) / c.file, c.bytes);
    auto owner = packageOwner(c.exe, dbs_);
    EXPECT_EQ(owner.has_value(), c.owned) << owner.value_or("(none)");
  }
}

TEST_F(UpdateOwner, TheRefusalSaysWhereToUpdateAndACopyOfOnesOwnPasses) {
  qvtest::writeFile(fs::path(dbs_.dpkgInfo) / "quorvel.list", exe_ + "\n");
  auto refused = refuseManagedCopy(exe_, dbs_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            exe_ +
                " was installed by the quorvel package (dpkg): update it through the package "
                "manager (apt-get, dnf, zypper), which keeps its records true; nothing was "
                "changed");

  const std::string copy = dir_.file("home/quorvel", "a copy of one's own");
  EXPECT_TRUE(refuseManagedCopy(copy, dbs_));
  EXPECT_TRUE(refuseManagedCopy(dir_.str("no such file"), dbs_)) << "nothing there, nothing owned";
}

}  // namespace
}  // namespace qv
