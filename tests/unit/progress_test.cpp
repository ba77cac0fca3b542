/*
 * These tests move a reporter's counters and a fake clock by hand, then compare the exact text it
 * writes to an in-memory console. A typical case sets the totals, prints once to give the speed a
 * reference point, advances the clock, adds bytes and prints again. In terminal mode progress and
 * messages go to standard error; in JSON mode each event is one line on standard output. The last
 * test uses the real clock and several threads to check that lines stay whole.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/progress.h"
#include "support/fake_clock.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using qvtest::FakeClock;

// Captures both streams. Deliberately without a lock of its own: the reporter
// must serialise its writes, and a sanitizer build flags it if it does not.
struct Capture final : ConsoleOut {
  // What went to standard output and to standard error, kept apart so that a test can also require
  // one of them to stay empty.
  std::string o, e;
  void out(std::string_view s) override { o += s; }
  void err(std::string_view s) override { e += s; }
};

// The clock and the console are declared before the reporter because members are built in
// declaration order and the reporter's constructor takes both. They are also destroyed after it,
// which matters since a reporter may still write when it goes away.
struct Fixture {
  FakeClock clock;
  Capture con;
  Progress p;
  explicit Fixture(bool json) : p(json, clock, con) {}
  // The text written to standard error since the last call.
  std::string takeErr() { return std::exchange(con.e, ""); }
};

// Return to the start of the line, then the terminal sequence that erases to its end, so a shorter
// line leaves no rest of a longer one.
constexpr const char* kCR = "\r\033[K";

// Counters set as a transfer would have moved them, without drawing.
void setBytes(Progress& p, int64_t v) {
  // The value is an absolute count, reached by adding the difference from the present one.
  p.counters().addBytes(v - p.bytes());
}
// Files can only be counted upwards, one at a time; a value below the present count changes
// nothing.
void setDone(Progress& p, int64_t v) {
  while (p.done() < v) p.counters().fileDone();
}

TEST(Progress, FirstLineThenSmoothedSpeed) {
  Fixture f(false);
  // setTotals sets both totals at once, so each of these calls passes the other total back
  // unchanged.
  f.p.setTotals(2900000000, f.p.totalFiles());
  f.p.setTotals(f.p.totalBytes(), 300);
  setBytes(f.p, 1200000000);
  setDone(f.p, 120);
  f.p.print();
  // The first line has no earlier sample to measure against, so it shows 0 B/s and no time left.
  EXPECT_EQ(f.takeErr(), std::string(kCR) + " 41.4%  1.2 GB of 2.9 GB  120/300 files  0 B/s");
  f.clock.advance(1s);
  f.p.counters().addBytes(100000000);
  f.p.print();
  // The first real sample is taken as it is: blended with the initial zero, it would not show the
  // full 100 MB/s. The 1.6 GB left then take 16 s.
  EXPECT_EQ(f.takeErr(),
            std::string(kCR) + " 44.8%  1.3 GB of 2.9 GB  120/300 files  100.0 MB/s  eta 16s");
  // 0.7 x 100 MB/s + 0.3 x 50 MB/s = 85 MB/s; 1.55 GB left is 18.2 s.
  f.clock.advance(1s);
  f.p.counters().addBytes(50000000);
  setDone(f.p, 121);
  f.p.print();
  EXPECT_EQ(f.takeErr(),
            std::string(kCR) + " 46.6%  1.4 GB of 2.9 GB  121/300 files  85.0 MB/s  eta 18s");
  EXPECT_EQ(f.con.o, "");
}

TEST(Progress, ThrottleSkipsWithoutAnyEffect) {
  Fixture f(false);
  f.p.setTotals(100000, f.p.totalFiles());
  f.p.print();
  f.takeErr();
  f.clock.advance(100ms);
  setBytes(f.p, 5000);
  f.p.print();
  EXPECT_EQ(f.takeErr(), "");
  // Had the skipped call moved the reference point, this sample would be
  // 5000 B / 0.9 s rather than 10000 B / 1 s.
  f.clock.advance(900ms);
  setBytes(f.p, 10000);
  f.p.print();
  EXPECT_EQ(f.takeErr(),
            std::string(kCR) + " 10.0%  10.0 kB of 100.0 kB  0/0 files  10.0 kB/s  eta 9s");
  // 200 ms is enough; a forced call passes at any time.
  f.clock.advance(200ms);
  // No bytes have moved since the last line; the elapsed time alone decides whether it is drawn.
  f.p.print();
  EXPECT_NE(f.takeErr(), "");
  f.p.print(true);
  EXPECT_NE(f.takeErr(), "");
}

TEST(Progress, BytesTakenBackSlowTheSpeedWithoutMakingItNegative) {
  Fixture f(true);
  f.p.setTotals(1000000, f.p.totalFiles());
  f.p.print();
  f.clock.advance(1s);
  setBytes(f.p, 400000);
  f.p.print();
  // A failed part gives back 300 kB: the sample is 0, not -300 kB/s, and the
  // smoothed speed falls to 0.7 x 400 kB/s.
  f.clock.advance(1s);
  f.p.counters().takeBack(300000);
  f.p.print();
  f.clock.advance(1s);
  f.p.counters().addBytes(100000);
  f.p.print();
  // Skips the first two lines, for 0 and 400000 bytes, which only prepare the case. The last speed
  // is 0.7 x 280000 + 0.3 x 100000 = 226000 B/s.
  EXPECT_EQ(f.con.o.substr(f.con.o.find("\n", f.con.o.find("\n") + 1) + 1),
            R"({"bytes":100000,"bytes_per_second":280000,"event":"progress","files":0,)"
            R"("total_bytes":1000000,"total_files":0})"
            "\n"
            R"({"bytes":200000,"bytes_per_second":226000,"event":"progress","files":0,)"
            R"("total_bytes":1000000,"total_files":0})"
            "\n");
}

// The time left is cut to whole seconds: 3605000 bytes at 1000 B/s give 3605 s, shown as 1h0m5s,
// and half a second shows as 0s. The estimate is dropped when nothing is left or the speed is too
// low.
TEST(Progress, TimeLeft) {
  struct Case {
    int64_t total, second;  // bytes after 1 s from 0, so the speed is `second` B/s
    const char* tail;
  } cases[] = {
      {9100, 100, "  100 B/s  eta 1m30s"},  // 90 s left
      {150, 100, "  100 B/s  eta 0s"},      // 0.5 s left
      {3606000, 1000, "  1.0 kB/s  eta 1h0m5s"},
      {1000, 1, "  1 B/s"},     // 1 B/s is too slow to estimate
      {100, 100, "  100 B/s"},  // all there
      {100, 110, "  110 B/s"},  // more than planned
  };
  for (const auto& c : cases) {
    Fixture f(false);
    f.p.setTotals(c.total, f.p.totalFiles());
    f.p.print();
    f.clock.advance(1s);
    setBytes(f.p, c.second);
    // Drops the first line, drawn only to set the reference point.
    f.takeErr();
    f.p.print();
    std::string line = f.takeErr();
    std::string tail = c.tail;
    // Must stop the test here: on a shorter line the unsigned subtraction below would wrap round
    // and substr would throw.
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
  }
  Fixture over(false);
  over.p.setTotals(100, over.p.totalFiles());
  setBytes(over.p, 110);
  over.p.print();
  // The percentage is not held at 100. It is padded to a fixed width, so the leading space of "
  // 41.4%" is gone here.
  EXPECT_EQ(over.takeErr(), std::string(kCR) + "110.0%  110 B of 100 B  0/0 files  0 B/s");
}

TEST(Progress, NothingToTransferStillDrawsTheLineThenTheMessage) {
  Fixture f(false);
  f.p.finish("nothing to send; everything is already on the bridge");
  // With both totals zero the percentage comes out as 0.0 instead of a division by zero. finish()
  // draws the line first, then overwrites it with the message and ends it.
  EXPECT_EQ(f.con.e, std::string(kCR) + "  0.0%  0 B of 0 B  0/0 files  0 B/s" + kCR +
                         "nothing to send; everything is already on the bridge\n");
  EXPECT_EQ(f.con.o, "");
}

TEST(Progress, TerminalMessages) {
  Fixture f(false);
  f.p.fail("a/b.bin", Error("open a/b.bin: Permission denied"));
  f.p.warn("cannot read /x: denied");
  f.p.note("indexing: 1000 files");
  f.p.event({{"event", "plan"}});
  // Failures and warnings end with a line break and stay on screen, while a note does not, so the
  // next output can overwrite it. The event writes nothing in this mode.
  EXPECT_EQ(f.con.e, std::string(kCR) + "  failed: a/b.bin: open a/b.bin: Permission denied\n" +
                         kCR + "  cannot read /x: denied\n" + kCR + "indexing: 1000 files");
  EXPECT_EQ(f.con.o, "");
  // Only fail() counts as a failure; the warning does not.
  EXPECT_EQ(f.p.failed(), 1);
}

// Both streams in the order written, as a terminal shows them on one screen.
struct Screen final : ConsoleOut {
  std::string seq;
  void out(std::string_view s) override { seq.append("<o>").append(s); }
  void err(std::string_view s) override { seq.append("<e>").append(s); }
};

// A result goes to standard output while a standing note or progress line sits on standard error.
// On a shared screen the two would run together, so the erase sequence must be written to standard
// error first, but only if an unfinished line is there.
TEST(Progress, ResultLinesStartOnAClearedLine) {
  struct Case {
    const char* name;
    std::function<void(Progress&)> before;
    std::string want;  // what precedes "<o>differs: a\n"
  };
  const std::string cr = kCR;
  const Case cases[] = {
      {"a standing note is erased", [](Progress& p) { p.note("hashing local files"); },
       "<e>" + cr + "hashing local files<e>" + cr},
      {"a standing progress line is erased", [](Progress& p) { p.print(); },
       "<e>" + cr + "  0.0%  0 B of 0 B  0/0 files  0 B/s<e>" + cr},
      {"a note then a finished line: nothing to erase",
       [](Progress& p) {
         p.note("hashing local files");
         p.warn("cannot read /x: denied");
       },
       "<e>" + cr + "hashing local files<e>" + cr + "  cannot read /x: denied\n"},
      {"nothing before", [](Progress&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Screen screen;
    Progress p(false, clock, screen);
    c.before(p);
    p.result("differs: a\n");
    EXPECT_EQ(screen.seq, c.want + "<o>differs: a\n");
  }
  // JSON mode writes no note, so there is nothing to erase.
  FakeClock clock;
  Screen screen;
  Progress p(true, clock, screen);
  p.note("hashing local files");
  p.result("differs: a\n");
  EXPECT_EQ(screen.seq, "<o>differs: a\n");
}

// What follows the reporter (the entry's "error:" line) starts on a clean
// line after a note; the last progress line of an interrupted transfer stays.
TEST(Progress, GoingAwayErasesANoteButKeepsTheProgressLine) {
  const std::string cr = kCR;
  FakeClock clock;
  Screen screen;
  {
    // The inner block ends the reporter's life before the check, because the erasing is done by
    // its destructor.
    Progress p(false, clock, screen);
    p.note("hashing local files");
  }
  EXPECT_EQ(screen.seq, "<e>" + cr + "hashing local files<e>" + cr);
  screen.seq.clear();
  {
    Progress p(false, clock, screen);
    p.note("indexing: 1000 files");
    // Drawing progress replaces the note, so the destructor finds a progress line standing and
    // writes nothing more.
    p.print();
  }
  EXPECT_EQ(screen.seq,
            "<e>" + cr + "indexing: 1000 files<e>" + cr + "  0.0%  0 B of 0 B  0/0 files  0 B/s");
}

TEST(Progress, JsonLines) {
  Fixture f(true);
  f.p.setTotals(300, f.p.totalFiles());
  f.p.setTotals(f.p.totalBytes(), 3);
  f.p.note("indexing: 1000 files");
  f.p.warn("a <b> & c");
  f.p.fail("x/y", Error("bad <digest> & more"));
  f.p.event(
      {{"event", "plan"}, {"to_send", 3}, {"files", 5}, {"bytes", 300}, {"already_there", 2}});
  f.p.print();
  f.clock.advance(1500ms);
  setBytes(f.p, 300);
  setDone(f.p, 2);
  // finish() writes a last progress line before the "done" line. It covers 300 bytes in 1.5 s,
  // hence 200 B/s.
  f.p.finish("sent 2 files");
  // Keys come in alphabetical order and the characters <, > and & are escaped, so the lines can be
  // compared as exact text. The note is absent.
  EXPECT_EQ(f.con.o,
            "{\"event\":\"warning\",\"message\":\"a \\u003cb\\u003e \\u0026 c\"}\n"
            "{\"error\":\"bad \\u003cdigest\\u003e \\u0026 "
            "more\",\"event\":\"failed\",\"path\":\"x/y\"}\n"
            "{\"already_there\":2,\"bytes\":300,\"event\":\"plan\",\"files\":5,\"to_send\":3}\n"
            "{\"bytes\":0,\"bytes_per_second\":0,\"event\":\"progress\",\"files\":0,"
            "\"total_bytes\":300,\"total_files\":3}\n"
            "{\"bytes\":300,\"bytes_per_second\":200,\"event\":\"progress\",\"files\":2,"
            "\"total_bytes\":300,\"total_files\":3}\n"
            "{\"bytes\":300,\"event\":\"done\",\"failed\":1,\"files\":2,\"message\":\"sent 2 "
            "files\",\"seconds\":1.5}\n");
  EXPECT_EQ(f.con.e, "");
  EXPECT_EQ(f.p.failed(), 1);
}

// The duration runs from the making of the reporter to finish(). It keeps nanosecond precision
// without trailing zeros, so 2 s is "2" and not "2.0".
TEST(Progress, DoneSecondsInShortestForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {100ms, "0.1"},
      {1500ms, "1.5"},
      {2s, "2"},
      {0s, "0"},
      {90000000001ns, "90.000000001"},
      {3723123456789ns, "3723.123456789"},
  };
  for (const auto& c : cases) {
    Fixture f(true);
    f.clock.advance(c.d);
    f.p.finish("m");
    const std::string& o = f.con.o;
    auto at = o.find("\"seconds\":");
    ASSERT_NE(at, std::string::npos) << o;
    // 10 is the length of the label with its quotes and colon. The value runs up to the closing
    // brace because "seconds" is the last key.
    std::string got = o.substr(at + 10, o.find('}', at) - at - 10);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Progress, ConcurrentCallersNeverInterleave) {
  Capture con;
  Progress p(true, realClock(), con);
  p.setTotals(1 << 30, p.totalFiles());
  {
    // Leaving this block joins the threads, so finish() and the reading of the captured text below
    // happen after their last write.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          p.counters().addBytes(1000);
          p.print();
          if (i % 10 == 0) p.fail(fmt::format("f{}-{}", t, i), Error("x"));
          if (i % 25 == 0) p.warn("w");
          p.note("n");
        }
      });
  }
  p.finish("end");
  int failedLines = 0, lines = 0;
  std::istringstream in(con.o);
  for (std::string line; std::getline(in, line); ++lines) {
    // Two writes mixed together would break the JSON of at least one line.
    auto j = parseJsonPrefix(line);
    ASSERT_TRUE(j) << line;
    ASSERT_TRUE(j->is_object()) << line;
    if ((*j)["event"] == "failed") ++failedLines;
  }
  // Each of the 4 threads reports a failure for every tenth of its 300 rounds, so none may be
  // lost.
  EXPECT_EQ(failedLines, 4 * 30);
  EXPECT_EQ(p.failed(), 4 * 30);
  EXPECT_EQ(con.e, "");
  // How many progress lines pass the throttle depends on real time, so only a lower bound can be
  // checked.
  EXPECT_GT(lines, failedLines);
}

}  // namespace
}  // namespace qv
