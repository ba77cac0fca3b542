// How update puts a build in place, in-process against the local bridge over
// https: the download goes to a fresh name that nothing planted beside the
// executable can redirect, the executable is at every moment one whole
// build whatever fails, and what killed updates left is cleared away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "integration/update_fixture.h"
#include "platform/self_install.h"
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

// Checks after every call that changes names beside the executable that
// the executable is there, and whole: the previous build or the new one. A
// kill can come between any two calls, so what it would leave is what each
// of these checks sees.
class WatchFs : public qvtest::FaultFs {
 public:
  WatchFs(fs::path exe, std::set<std::string> wholeBuilds)
      : exe_(std::move(exe)), whole_(std::move(wholeBuilds)) {}
  std::vector<std::string> gaps;  // what was wrong, after which call

  qv::Result<std::unique_ptr<qv::File>> open(const std::string& path, qv::OpenMode mode,
                                             int perm) override {
    auto r = FaultFs::open(path, mode, perm);
    check("open " + path);
    return r;
  }
  qv::Result<std::unique_ptr<qv::File>> createTemp(const std::string& prefix) override {
    auto r = FaultFs::createTemp(prefix);
    check("createTemp " + prefix);
    return r;
  }
  qv::Status replace(const std::string& from, const std::string& to) override {
    auto r = FaultFs::replace(from, to);
    check("replace " + from + " -> " + to);
    return r;
  }
  qv::Status remove(const std::string& path) override {
    auto r = FaultFs::remove(path);
    check("remove " + path);
    return r;
  }

 private:
  void check(const std::string& after) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(exe_, ec)))
      gaps.push_back("no executable after " + after);
    else if (!whole_.contains(readFile(exe_)))
      gaps.push_back("the executable is neither build, whole, after " + after);
  }
  fs::path exe_;
  std::set<std::string> whole_;
};

TEST_F(UpdateInstall, TheExecutableIsAlwaysOneWholeBuild) {
  constexpr const char* kLeftover = "an executable two updates old\n";
  struct Case {
    const char* name;
    FsCall call;
    int err;
    const char* pathPart;  // nullptr: no fault
    bool installed;
    const char* wantOld;  // what E.old holds afterwards
  } cases[] = {
      {"no fault", FsCall::open, 0, nullptr, true, kOriginal},
      {"the download cannot be written", FsCall::write, ENOSPC, "quorvel.new-", false, kLeftover},
      {"the new build cannot take the executable's name", FsCall::replace, EIO, "quorvel.new-",
       false, kOriginal},
      // The older E.old stays in the link's way: the previous build is
      // copied over it instead.
      {"the older E.old cannot be removed", FsCall::remove, EACCES, "quorvel.old", true, kOriginal},
      // Nothing keeps the previous build: the install goes on without it.
      {"nor copied over", FsCall::createTemp, EACCES, "quorvel.old-", true, kLeftover},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& n : namesIn(bin_)) fs::remove(bin_ / n);
    writeFile(exe_, kOriginal);
    writeFile(exe_.string() + ".old", kLeftover);
    WatchFs wfs(exe_, {kOriginal, build_});
    if (c.pathPart) wfs.fail(c.call, c.err, c.pathPart);
    // In the last case the link is in the way too: only a copy could help.
    if (std::string_view(c.name) == "nor copied over") wfs.fail(FsCall::remove, EACCES, ".old");
    console_.clear();

    auto st = update(wfs);
    EXPECT_EQ(static_cast<bool>(st), c.installed) << (st ? "" : st.error().message());
    if (c.pathPart) {
      EXPECT_GE(wfs.fired(c.call), 1);
    }
    EXPECT_EQ(wfs.gaps, std::vector<std::string>());
    EXPECT_TRUE(readFile(exe_) == (c.installed ? build_ : std::string(kOriginal)))
        << "the executable is not the build it should be";
    EXPECT_EQ(readFile(exe_.string() + ".old"), c.wantOld);
    EXPECT_EQ(namesIn(bin_), (std::set<std::string>{"quorvel", "quorvel.old"}))
        << "a download or a copy is left behind";
    EXPECT_EQ(console_.outText().find("updated to") != std::string::npos, c.installed);
  }
}

TEST_F(UpdateInstall, WithoutHardLinksThePreviousBuildIsCopied) {
  // The install itself, on a file system that has no hard links: E.old is
  // then a copy, and still no moment passes without E.
  writeFile(exe_.string() + ".old", "an older leftover\n");
  const fs::path fresh = bin_ / "quorvel.new-Ab12Cd";
  writeFile(fresh, build_);
  WatchFs wfs(exe_, {kOriginal, build_});
  // A file system without hard links refuses every one.
  auto noLinks = [](const std::string& from, const std::string&) -> qv::Status {
    return qv::err(qv::sysError("link " + from, EPERM));
  };
  auto st = qv::installExecutable(wfs, fresh.string(), exe_.string(), noLinks);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(wfs.gaps, std::vector<std::string>());
  EXPECT_TRUE(readFile(exe_) == build_);
  EXPECT_EQ(readFile(exe_.string() + ".old"), kOriginal);
  EXPECT_EQ(fs::status(exe_.string() + ".old").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(namesIn(bin_), (std::set<std::string>{"quorvel", "quorvel.old"}));
}

TEST_F(UpdateInstall, StaleDownloadsOfThisUserAreRemoved) {
  // What killed updates left: this user's files under the download names
  // go; anything else stays.
  const fs::path victim = dir_.path() / "victim.txt";
  writeFile(victim, "kept\n");
  struct Entry {
    const char* name;
    const char* kind;  // "mine", "other user", "link", "folder"
    bool removed;
  } entries[] = {
      {"quorvel.new-Ab12Cd", "mine", true},    {"quorvel.new-999999", "mine", true},
      {"quorvel.new-short", "mine", false},    {"quorvel.new-Ab12Cd.keep", "mine", false},
      {"quorvel.new", "mine", false},          {"quorvel.new-Zz9Zz9", "link", false},
      {"quorvel.new-Dir123", "folder", false}, {"quorvel.new-Oth3r1", "other user", false},
      {"other.new-Ab12Cd", "mine", false},
  };
  const bool root = ::geteuid() == 0;
  for (const auto& e : entries) {
    const fs::path p = bin_ / e.name;
    if (std::string_view(e.kind) == "link")
      fs::create_symlink(victim, p);
    else if (std::string_view(e.kind) == "folder")
      fs::create_directory(p);
    else
      writeFile(p, "half a download");
    if (std::string_view(e.kind) == "other user" && root) {
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
  }
  auto st = update(qv::localFileSystem());
  ASSERT_TRUE(st) << st.error().message();
  const std::set<std::string> names = namesIn(bin_);
  for (const auto& e : entries) {
    if (std::string_view(e.kind) == "other user" && !root) continue;  // needs a second user
    SCOPED_TRACE(e.name);
    EXPECT_EQ(!names.contains(e.name), e.removed);
  }
  EXPECT_EQ(readFile(victim), "kept\n");
  EXPECT_TRUE(readFile(exe_) == build_);
}

}  // namespace
