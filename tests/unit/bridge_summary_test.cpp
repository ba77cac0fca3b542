/*
 * Checks the text block that formatBridge builds from a share, a token label, a bridge URL and a
 * moment given as "now". Passing the clock in makes the days left repeatable. One test compares a
 * full block byte for byte. The others look up single lines with find, so that a small Share is
 * enough to pin down when a line appears, changes or is left out. The last test covers the
 * separate line for transfer limits.
 */
#include <gtest/gtest.h>

#include "commands/bridge_summary.h"

namespace qv {
namespace {

// Adjacent literals join before the + signs apply, so an expected block is built as rule, text,
// rule. U+2500 takes three bytes in UTF-8, which makes each rule 192 bytes plus the newline.
const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < 64; ++i) r += "\u2500";
  return r + "\n";
}();

// The parse result is dereferenced unchecked, so pass only well-formed RFC 3339 literals.
SysTime at(const char* rfc3339) {
  return *parseRfc3339(rfc3339);
}

TEST(BridgeSummary, FullShareBoth) {
  Share s;
  s.ID = "br-7";
  s.Name = "Quarterly data";
  s.Partner = "Acme Labs";
  s.Direction = "both";
  s.Message = "Welcome";
  s.Status = "open";
  // The offset matters: this is 21:59:59 UTC, 12 days and almost 10 hours after the "now" below,
  // and the part day is dropped to give 12.
  s.ExpiresAt = "2026-09-30T23:59:59+02:00";
  s.QuotaBytes = 5000000000;
  s.UsedBytes = 1500;
  s.MaxFiles = 100;
  s.Files = 7;
  s.MaxDownloadBytes = 2000000;
  s.DownloadedBytes = 1000;
  EXPECT_EQ(formatBridge("laptop", "https://b.example", s, at("2026-09-18T12:00:00Z")),
            kRule +
                "  Quarterly data\n"
                "  for Acme Labs (token: laptop)\n" +
                kRule +
                "  you can        send files to the group and download files prepared for you\n"
                "  status         open, closes 2026-09-30 (12 days left)\n"
                "  space          1.5 kB of 5.0 GB used\n"
                "  files          7 of 100\n"
                "  download       1.0 kB of 2.0 MB allowance used\n"
                "  message        Welcome\n"
                "  bridge         https://b.example (br-7)\n" +
                kRule);
}

TEST(BridgeSummary, DirectionsAndOptionalLines) {
  // Files and UsedBytes are set on purpose: a download-only share must still show neither a space
  // nor a files line.
  Share out;
  out.Name = "N";
  out.Direction = "out";
  out.Status = "paused";
  out.MaxDownloadBytes = 1000;
  out.Files = 3;
  out.UsedBytes = 10;
  std::string o = formatBridge("", "u", out, at("2026-01-01T00:00:00Z"));
  EXPECT_EQ(o, kRule + "  N\n" + kRule +
                   "  you can        download the files prepared for you (no upload)\n"
                   "  status         paused\n"
                   "  download       0 B of 1.0 kB allowance used\n"
                   "  bridge         u ()\n" +
                   kRule);

  // The mirror case: the download cap is set, yet an upload-only share must not show it. With no
  // partner, the token label gets a line of its own.
  Share in;
  in.Name = "N";
  in.Direction = "in";
  in.MaxDownloadBytes = 1000;
  in.Files = 3;
  std::string i = formatBridge("lab", "u", in, at("2026-01-01T00:00:00Z"));
  EXPECT_NE(i.find("  token: lab\n"), std::string::npos);
  EXPECT_NE(i.find("  you can        send files to the group (no download)\n"), std::string::npos);
  EXPECT_NE(i.find("  space          no limit\n"), std::string::npos);
  EXPECT_NE(i.find("  files          3 received so far\n"), std::string::npos);
  // The trailing spaces match the row label only; "(no download)" in the line above would
  // otherwise be able to match a shorter needle.
  EXPECT_EQ(i.find("  download   "), std::string::npos);

  // An unknown direction is worded like "out", yet both the space and the download rows appear.
  Share odd = in;
  odd.Direction = "sideways";
  odd.Files = 0;
  odd.UsedBytes = 1500;
  std::string d = formatBridge("", "u", odd, at("2026-01-01T00:00:00Z"));
  EXPECT_NE(d.find("download the files prepared for you (no upload)"), std::string::npos);
  EXPECT_NE(d.find("  space          1.5 kB used, no limit\n"), std::string::npos);
  EXPECT_EQ(d.find("files  "), std::string::npos) << "no files line for 0 of no cap";
  EXPECT_NE(d.find("  download       0 B of 1.0 kB allowance used\n"), std::string::npos);
}

// Days left are whole days cut toward zero. Ten hours past closing therefore still gives 0 days
// left, while 30 hours past gives expired. An unreadable date leaves the bare status, and an empty
// status still prints its row.
TEST(BridgeSummary, StatusText) {
  struct Case {
    const char* status;
    std::optional<std::string> expires;
    const char* now;
    const char* want;
  } cases[] = {
      {"open", std::nullopt, "2026-01-01T00:00:00Z", "open, no closing date"},
      {"open", "soon", "2026-01-01T00:00:00Z", "open"},
      {"open", "2026-01-01T10:00:00Z", "2026-01-01T20:00:00Z",
       "open, closes 2026-01-01 (0 days left)"},
      {"open", "2026-01-01T10:00:00Z", "2026-01-02T16:00:00Z", "expired"},
      {"open", "2026-01-03T00:00:00.5Z", "2026-01-01T00:00:00Z",
       "open, closes 2026-01-03 (2 days left)"},
      {"closed", "2026-01-03T00:00:00Z", "2026-01-01T00:00:00Z", "closed"},
      // Further apart than 64 bits of nanoseconds reach, and beyond them.
      {"open", "1678-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "expired"},
      {"open", "2262-01-01T00:00:00Z", "1700-01-01T00:00:00Z",
       "open, closes 2262-01-01 (205266 days left)"},
      {"open", "9999-12-31T23:59:59Z", "2026-01-01T00:00:00Z", "open"},
      {"", std::nullopt, "2026-01-01T00:00:00Z", ""},
  };
  for (const auto& c : cases) {
    Share s;
    s.Status = c.status;
    s.ExpiresAt = c.expires;
    std::string text = formatBridge("", "u", s, at(c.now));
    EXPECT_NE(text.find(std::string("  status         ") + c.want + "\n"), std::string::npos)
        << c.want << "\n"
        << text;
  }
}

TEST(BridgeSummary, TransferLine) {
  // Sizes print in decimal units, so 8388608 bytes become 8.4 MB and 33554432 become 33.6 MB. The
  // second value does not show up in the line.
  Limits l{8388608, 16777216, 33554432, 1000, 6};
  EXPECT_EQ(formatTransferLine(l),
            "  transfer       parts of 8.4 MB for large files, batches up to 33.6 MB or 1000 "
            "files, 6 parallel streams\n");
}

}  // namespace
}  // namespace qv
