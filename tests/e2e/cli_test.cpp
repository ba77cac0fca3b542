// The built binary as a user runs it: usage, version, unknown words, exit codes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/usage.h"
#include "build_info.h"
#include "support/client_bin.h"
#include "support/run.h"

namespace {

using qvtest::runProgram;

TEST(Cli, NoArgumentsPrintsUsageAndExits1) {
  auto r = runProgram(qvtest::clientPath(), {});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, qv::usageText());
  EXPECT_EQ(r.err, "");
}

TEST(Cli, HelpAndVersionWords) {
  for (const char* w : {"help", "-h", "--help"}) {
    auto r = runProgram(qvtest::clientPath(), {w, "extra", "words"});
    EXPECT_EQ(r.exitCode, 0) << w;
    EXPECT_EQ(r.out, qv::usageText()) << w;
  }
  for (const char* w : {"version", "-v", "--version"}) {
    auto r = runProgram(qvtest::clientPath(), {w});
    EXPECT_EQ(r.exitCode, 0) << w;
    EXPECT_EQ(r.out, fmt::format("quorvel {}\n", qv::kVersion)) << w;
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, UnknownCommandIsQuoted) {
  struct Case {
    std::string word, quoted;
    bool bytes = false;  // not UTF-8: only a POSIX command line can carry it
  } cases[] = {
      {"HELP", "\"HELP\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"\x01\xff", "\"\\x01\\xff\"", true},
      {"grüße", "\"grüße\""},
  };
  for (const auto& c : cases) {
    // A Windows command line is UTF-16: the launcher turns the stray byte
    // into U+FFFD before the client sees it.
    if (c.bytes && qvtest::clientIsWindows()) continue;
    auto r = runProgram(qvtest::clientPath(), {c.word});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "unknown command " + c.quoted + "\n\n");
    EXPECT_EQ(r.out, qv::usageText());
  }
}

TEST(Cli, UsageTextColumns) {
  std::string u = qv::usageText();
  EXPECT_TRUE(u.starts_with(
      fmt::format("quorvel {}: the data bridge of the Orvandel\n\nUsage:\n", qv::kVersion)));
  EXPECT_NE(u.find("QUORVEL_URL (default https://bridge.orvandel.example), QUORVEL_PASSCODE.\n"),
            std::string::npos);
  EXPECT_TRUE(u.ends_with("130 interrupted (run again to resume).\n"));
  // Descriptions of commands start in column 41, of options in column 22.
  size_t pos = 0;
  int commands = 0, options = 0;
  while (pos < u.size()) {
    size_t end = u.find('\n', pos);
    std::string line = u.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("  quorvel ") && line != "  quorvel version") {
      ++commands;
      EXPECT_EQ(line[39], ' ') << line;
      EXPECT_NE(line[40], ' ') << line;
    } else if (line.starts_with("  --")) {
      ++options;
      EXPECT_EQ(line[20], ' ') << line;
      EXPECT_NE(line[21], ' ') << line;
    }
  }
  EXPECT_EQ(commands, 7);
  EXPECT_EQ(options, 8);
  EXPECT_EQ(u.find('\t'), std::string::npos);
}

}  // namespace
