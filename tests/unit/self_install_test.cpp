// The install step of update, on this system's own way of doing it (one
// rename on POSIX; on Windows two moves, the first undone when the second
// fails): whether it works or the final move fails, the executable's name
// holds one whole build afterwards and no download is left beside it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "platform/self_install.h"
#include "support/fault_fs.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using qvtest::FsCall;
using qvtest::readFile;
using qvtest::writeFile;

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(SelfInstall, TheExecutableIsOneWholeBuildAfterwards) {
  struct Case {
    const char* name;
    bool finalMoveFails;
  } cases[] = {{"installed", false}, {"the final move fails", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    const std::string exe = dir.str("quorvel.exe");
    const std::string fresh = dir.str("quorvel.exe.new-Ab12Cd");
    writeFile(exe, "the previous build");
    writeFile(exe + ".old", "a build two updates old");
    writeFile(fresh, "the new build");
    qvtest::FaultFs ffs;
    if (c.finalMoveFails) ffs.fail(FsCall::replace, EACCES, ".new-");

    auto st = qv::installExecutable(ffs, fresh, exe);
    EXPECT_EQ(static_cast<bool>(st), !c.finalMoveFails);
    EXPECT_EQ(readFile(exe), c.finalMoveFails ? "the previous build" : "the new build");
    EXPECT_FALSE(fs::exists(fresh)) << "the download is left behind";
    if (!c.finalMoveFails) {
      EXPECT_EQ(readFile(exe + ".old"), "the previous build");
      EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"quorvel.exe", "quorvel.exe.old"}));
    }
  }
}

}  // namespace
