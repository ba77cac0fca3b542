// Small pure pieces of the commands: batching, login arguments, listings,
// the executable check of updates.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/login_args.h"
#include "commands/update_check.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/sysinfo.h"
#include "support/tempdir.h"
#include "transfer/batching.h"
#include "transfer/part_runner.h"

namespace qv {
namespace {

// Batches fill greedily and keep the input order. With limits of 100 bytes and 3 files, 60 + 50
// passes 100, so 50 opens a new batch; 50, 10, 10 then reaches three files, and the next 10 opens
// another. An item larger than the byte limit travels alone, and a file limit of 0 acts like 1.
TEST(FormBatches, Table) {
  using V = std::vector<int64_t>;
  // formBatches asks this callable for an item's size; here the items are the sizes themselves.
  auto id = [](int64_t x) { return x; };
  struct Case {
    V sizes;
    int64_t maxBytes, maxFiles;
    std::vector<V> want;
  } cases[] = {
      {{60, 50, 10, 10, 10, 200}, 100, 3, {{60}, {50, 10, 10}, {10}, {200}}},
      {{60, 30, 20, 5, 5, 5, 5}, 100, 3, {{60, 30}, {20, 5, 5}, {5, 5}}},
      {{1, 2, 3}, 100, 0, {{1}, {2}, {3}}},
      {{}, 100, 3, {}},
      {{500, 1}, 100, 10, {{500}, {1}}},
      // Sizes from a hostile manifest: their sum passes 64 bits.
      {{4, INT64_MAX - 1, INT64_MAX - 1}, INT64_MAX, 10, {{4}, {INT64_MAX - 1}, {INT64_MAX - 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(formBatches(c.sizes, c.maxBytes, c.maxFiles, id), c.want);
  // The four values fit half the argument, rounded down, but at least 2: 9 gives 4, and 3 gives 2
  // instead of 1.
  EXPECT_EQ(partWorkers(1), 2);
  EXPECT_EQ(partWorkers(3), 2);
  EXPECT_EQ(partWorkers(6), 3);
  EXPECT_EQ(partWorkers(9), 4);
}

// A link splits at its first '#', and the token ends at the next one. One trailing slash is
// dropped, so "//" leaves "/". Later arguments win: the second token replaces the first, and --url
// replaces the link's address but keeps its token. Matching is case-sensitive, and "qvb" without
// the underscore is ignored.
TEST(LoginArgs, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string url, token;
    bool have;
  } cases[] = {
      {{"https://b.example/#qvb_abc"}, "https://b.example", "qvb_abc", true},
      {{"https://b.example#qvb_abc#rest"}, "https://b.example", "qvb_abc", true},
      {{"--url=https://x.example//"}, "https://x.example/", "", false},
      {{"qvb_tok"}, "https://default.example", "qvb_tok", true},
      {{"qvb_one", "qvb_two"}, "https://default.example", "qvb_two", true},
      {{"hello", "qvb", "HTTPS://b#qvb_x"}, "https://default.example", "", false},
      {{"https://b.example/#qvb_abc", "--url=https://c.example"},
       "https://c.example",
       "qvb_abc",
       true},
  };
  // The failure label reads args[0], so every case needs at least one argument.
  for (const auto& c : cases) {
    auto la = parseLoginArgs(c.args, "https://default.example");
    EXPECT_EQ(la.url, c.url) << c.args[0];
    EXPECT_EQ(la.token, c.token) << c.args[0];
    EXPECT_EQ(la.haveToken, c.have) << c.args[0];
  }
}

// Sizes are right-aligned in 12 columns and units change at 1000, so 999 stays in bytes. A folder
// has a blank size and gains a trailing slash.
TEST(Listing, Format) {
  std::vector<Entry> es(3);
  es[0].Path = "data/a.csv";
  es[0].Size = 1500;
  es[1].Path = "data/b";
  es[1].Size = 999;
  es[2].Path = "data/raw";
  es[2].Dir = true;
  EXPECT_EQ(formatListing(Listing::of(es)),
            "      1.5 kB  data/a.csv\n"
            "       999 B  data/b\n"
            "              data/raw/\n");
  EXPECT_EQ(formatListing(Listing{}), "(empty)\n");
}

TEST(UpdateCheck, ExecutableOfThisMachine) {
  EXPECT_EQ(assetName(), fmt::format("quorvel-{}-{}{}", buildOs(), buildArch(),
                                     std::string_view(buildOs()) == "windows" ? ".exe" : ""));
  // The running test binary serves as the sample that must pass, since it was built for this
  // machine.
  auto self = executablePath();
  ASSERT_TRUE(self);
  EXPECT_TRUE(checkExecutable(localFileSystem(), *self));
  qvtest::TempDir d;
  qvtest::writeFile(d.path() / "script", "#!/bin/sh\necho hi\n");
  EXPECT_FALSE(checkExecutable(localFileSystem(), (d.path() / "script").string()));
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x
  // escape.
  qvtest::writeFile(d.path() / "short",
                    "\x7f"
                    "ELF");
  EXPECT_FALSE(checkExecutable(localFileSystem(), (d.path() / "short").string()));
  // A 32-bit ARM header is not for this machine.
  std::string arm(64, '\0');
  // Byte 4 marks the 32-bit class and byte 5 little-endian order; below, type 2 is an executable
  // and machine 40 is ARM.
  arm[0] = 0x7f, arm[1] = 'E', arm[2] = 'L', arm[3] = 'F', arm[4] = 1, arm[5] = 1;
  arm[16] = 2, arm[18] = 40;
  qvtest::writeFile(d.path() / "arm", arm);
  EXPECT_FALSE(checkExecutable(localFileSystem(), (d.path() / "arm").string()));
}

}  // namespace
}  // namespace qv
