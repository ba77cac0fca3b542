// Text from the bridge on its way to the terminal: control characters are
// escaped the way %q writes them, so that no escape sequence of the
// bridge's (retitle the window, clear the screen, move the cursor back over
// a line) reaches the terminal. JSON events carry the text exactly.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/exit_code.h"
#include "commands/bridge_summary.h"
#include "commands/commands.h"
#include "core/quote.h"
#include "engine/progress.h"
#include "support/fake_clock.h"

namespace qv {
namespace {

// Retitles the window, rings, clears the screen and writes over the line.
constexpr const char* kHostile = "\x1b]0;owned\x07\x1b[2J\rall fine";
constexpr const char* kEscaped = "\\x1b]0;owned\\a\\x1b[2J\\rall fine";

// The bytes of s that a terminal would act on: C0 controls but the line
// end, DEL, and the C1 controls in their UTF-8 form.
std::string controlsIn(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7f) out += fmt::format("\\x{:02x}@{} ", b, i);
    if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0)
      out += fmt::format("C1@{} ", i);
  }
  return out;
}

TEST(Quote, GoQuoteAndEscapeControls) {
  struct Case {
    std::string in;
    const char* quoted;   // goQuote
    const char* escaped;  // escapeControls
  } cases[] = {
      {"plain text", "\"plain text\"", "plain text"},
      {"", "\"\"", ""},
      {"quote \" and back\\slash", "\"quote \\\" and back\\\\slash\"", "quote \" and back\\slash"},
      {"tab\tnew\nline\rcr", "\"tab\\tnew\\nline\\rcr\"", "tab\\tnew\\nline\\rcr"},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\"", "\\a\\b\\f\\v"},
      {"esc \x1b[31m red", "\"esc \\x1b[31m red\"", "esc \\x1b[31m red"},
      {std::string("nul \0 del \x7f", 11), "\"nul \\x00 del \\x7f\"", "nul \\x00 del \\x7f"},
      {"gr\xc3\xb6\xc3\x9f"
       "e caf\xc3\xa9",
       "\"gr\xc3\xb6\xc3\x9f"
       "e caf\xc3\xa9\"",
       "gr\xc3\xb6\xc3\x9f"
       "e caf\xc3\xa9"},
      {"c1 csi \xc2\x9b"
       "2J",
       "\"c1 csi \\u009b2J\"", "c1 csi \\u009b2J"},
      {"raw csi \x9b"
       "2J",
       "\"raw csi \\x9b2J\"", "raw csi \\x9b2J"},
      {"rtl \xe2\x80\xae"
       "gpj.exe",
       "\"rtl \\u202egpj.exe\"", "rtl \\u202egpj.exe"},
      {"emoji \xf0\x9f\x99\x82", "\"emoji \xf0\x9f\x99\x82\"", "emoji \xf0\x9f\x99\x82"},
      {"cut \xe2\x80", "\"cut \\xe2\\x80\"", "cut \\xe2\\x80"},
      {kHostile, "\"\\x1b]0;owned\\a\\x1b[2J\\rall fine\"", kEscaped},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(goQuote(c.in), c.quoted) << c.in;
    EXPECT_EQ(escapeControls(c.in), c.escaped) << c.in;
  }
}

TEST(TerminalText, BridgeSummaryEscapesEveryTextOfTheShare) {
  Share s;
  s.ID = std::string("id-") + kHostile;
  s.Name = std::string("name-") + kHostile;
  s.Partner = std::string("partner-") + kHostile;
  s.Direction = "both";
  s.Message = std::string("message-") + kHostile;
  s.Status = std::string("status-") + kHostile;
  const std::string label = std::string("label-") + kHostile;
  const std::string text = formatBridge(label, "https://b.example", s, SysTime{});
  EXPECT_EQ(controlsIn(text), "") << text;
  for (const char* field : {"id-", "name-", "partner-", "message-", "status-", "label-"})
    EXPECT_NE(text.find(std::string(field) + kEscaped), std::string::npos) << field << "\n" << text;
}

TEST(TerminalText, ListingAndErrorLineEscapeTheBridgesText) {
  std::vector<Entry> es(2);
  es[0].Path = std::string("a") + kHostile;
  es[0].Size = 1500;
  es[1].Path = std::string("d") + kHostile;
  es[1].Dir = true;
  EXPECT_EQ(formatListing(Listing::of(es)), std::string("      1.5 kB  a") + kEscaped + "\n" +
                                                "              d" + kEscaped + "/\n");

  ApiError a;
  a.Status = 500;
  a.Message = kHostile;
  EXPECT_EQ(errorLine(Error::api(a)), std::string("error: ") + kEscaped + " (HTTP 500)\n");
  EXPECT_EQ(errorLine(Error("plain")), "error: plain\n");
}

TEST(TerminalText, ProgressEscapesOnTheTerminalAndKeepsJsonExact) {
  struct Capture final : ConsoleOut {
    std::string o, e;
    void out(std::string_view s) override { o += s; }
    void err(std::string_view s) override { e += s; }
  };
  const std::string path = std::string("dir/") + kHostile;
  const std::string message = std::string("bridge says ") + kHostile;
  const std::string prefix = "\r\033[K";
  {
    qvtest::FakeClock clock;
    Capture con;
    Progress p(false, clock, con);
    p.fail(path, Error(message));
    p.warn(message);
    p.note(message);
    p.finish(message);
    // Every line begins with the erase-line prefix: the reporter's own
    // controls. Nothing else may be a control.
    std::string rest;
    for (size_t at = 0, next; at < con.e.size(); at = next) {
      ASSERT_EQ(con.e.compare(at, prefix.size(), prefix), 0) << con.e.substr(at);
      next = con.e.find(prefix, at + prefix.size());
      if (next == std::string::npos) next = con.e.size();
      rest += con.e.substr(at + prefix.size(), next - at - prefix.size());
    }
    EXPECT_EQ(controlsIn(rest), "") << rest;
    EXPECT_NE(
        con.e.find(std::string("  failed: dir/") + kEscaped + ": bridge says " + kEscaped + "\n"),
        std::string::npos)
        << con.e;
  }
  {
    qvtest::FakeClock clock;
    Capture con;
    Progress p(true, clock, con);
    p.fail(path, Error(message));
    p.warn(message);
    const json failed = json::parse(con.o.substr(0, con.o.find('\n')));
    EXPECT_EQ(failed["path"], path);
    EXPECT_EQ(failed["error"], message);
    const json warning = json::parse(con.o.substr(con.o.find('\n') + 1));
    EXPECT_EQ(warning["message"], message);
    EXPECT_EQ(con.e, "");
  }
}

}  // namespace
}  // namespace qv
