// How update puts a build in place, in-process against the local bridge over
// https: the download goes to a fresh name that nothing planted beside the
// executable can redirect, and an executable moved aside goes back when the
// new one cannot take its place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "integration/update_fixture.h"
#include "support/fault_fs.h"

namespace {

namespace fs = std::filesystem;
using qvtest::FsCall;
using qvtest::readFile;
using qvtest::writeFile;

using UpdateInstall = qvtest::UpdateFixture;

TEST_F(UpdateInstall, APlantedLinkAtTheOldDownloadNameChangesNothing) {
  // Someone who can write in the executable's folder plants a link where
  // the download used to go; the file it names must not be written.
  struct Case {
    const char* name;
    bool hard;
  } cases[] = {{"symbolic link", false}, {"hard link", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(exe_, kOriginal);
    const fs::path victim = dir_.path() / "victim.txt";
    writeFile(victim, "not to be overwritten\n");
    const fs::path planted = exe_.string() + ".new";
    fs::remove(planted);
    if (c.hard)
      fs::create_hard_link(victim, planted);
    else
      fs::create_symlink(victim, planted);

    auto st = update(qv::localFileSystem());
    EXPECT_TRUE(st) << st.error().message();
    // Compared whole, reported short: the contents are executables.
    EXPECT_TRUE(readFile(victim) == "not to be overwritten\n") << "the linked file was written";
    EXPECT_TRUE(readFile(exe_) == build_) << "the executable is not the new build";
    EXPECT_EQ(readFile(exe_.string() + ".old"), kOriginal);
    EXPECT_EQ(c.hard ? fs::is_regular_file(fs::symlink_status(planted))
                     : fs::is_symlink(fs::symlink_status(planted)),
              true)
        << "the planted entry is left as it was";
    EXPECT_EQ(namesIn(bin_), (std::set<std::string>{"quorvel", "quorvel.new", "quorvel.old"}))
        << "no download left behind";
    fs::remove(planted);
    fs::remove(exe_.string() + ".old");
  }
}

TEST_F(UpdateInstall, AFailedFinalMovePutsThePreviousExecutableBack) {
  struct Case {
    const char* name;
    bool restoreFails;
    std::set<std::string> wantNames;
  } cases[] = {
      {"the previous executable goes back", false, {"quorvel"}},
      // Nothing more can be done: the error says where both builds are.
      {"putting it back fails too", true, {"quorvel.old", "quorvel.new-*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& n : namesIn(bin_)) fs::remove(bin_ / n);
    writeFile(exe_, kOriginal);
    qvtest::FaultFs ffs;
    // The move of the download onto the executable's name (its source is
    // the download, beside the executable under ".new").
    ffs.fail(FsCall::replace, EIO, "quorvel.new");
    if (c.restoreFails) ffs.fail(FsCall::replace, EIO, "quorvel.old");

    auto st = update(ffs);
    ASSERT_FALSE(st);
    EXPECT_EQ(ffs.fired(FsCall::replace), c.restoreFails ? 2 : 1);
    std::set<std::string> names;
    std::string download;
    for (const auto& n : namesIn(bin_)) {
      if (n.starts_with("quorvel.new-")) {
        download = n;
        names.insert("quorvel.new-*");
      } else {
        names.insert(n);
      }
    }
    EXPECT_EQ(names, c.wantNames);
    if (c.restoreFails) {
      EXPECT_EQ(readFile(exe_.string() + ".old"), kOriginal);
      ASSERT_FALSE(download.empty());
      EXPECT_TRUE(readFile(bin_ / download) == build_) << "the download is not the build";
      EXPECT_NE(st.error().message().find(exe_.string() + ".old"), std::string::npos)
          << st.error().message();
      EXPECT_NE(st.error().message().find((bin_ / download).string()), std::string::npos)
          << st.error().message();
    } else {
      EXPECT_EQ(readFile(exe_), kOriginal);
      EXPECT_NE(st.error().message().find("rename"), std::string::npos) << st.error().message();
    }
    EXPECT_EQ(console_.outText().find("updated to"), std::string::npos);
    console_.clear();
  }
}

}  // namespace
