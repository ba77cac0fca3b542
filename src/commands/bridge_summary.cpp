/*
 * Builds the text block that describes a share, and the line that describes its transfer limits.
 * formatBridge joins the block from small helpers that word single lines, and takes the current
 * time as an argument, so the same input gives the same text. printBridge supplies the system
 * clock's time and hands the result to the console.
 */
#include "commands/bridge_summary.h"

#include <fmt/format.h>

#include "core/quote.h"
#include "core/units.h"

namespace qv {
namespace {

std::string rule() {
  std::string r;
  for (int i = 0; i < 64; ++i) r += "\u2500";
  return r + "\n";
}

std::string directionText(const std::string& d) {
  if (d == "in") return "  you can        send files to the group (no download)";
  if (d == "both")
    return "  you can        send files to the group and download files prepared for you";
  // Any value other than "in" and "both" is worded as download only, an unknown one included.
  return "  you can        download the files prepared for you (no upload)";
}

std::string statusText(const Share& s, SysTime now) {
  // A status other than "open" is returned just as the bridge sent it, so the caller must escape
  // the result.
  if (s.Status != "open") return s.Status;
  if (!s.ExpiresAt) return "open, no closing date";
  auto closes = parseRfc3339(*s.ExpiresAt);
  if (!closes) return "open";
  // In floating point: the two instants may lie further apart than 64 bits
  // of nanoseconds reach (a closing date far from today).
  using Hours = std::chrono::duration<double, std::ratio<3600>>;
  double hours = Hours(closes->time_since_epoch()).count() - Hours(now.time_since_epoch()).count();
  // Only whole days count: 47 hours left gives 1, and 20 hours gives 0.
  auto days = static_cast<int64_t>(hours / 24);  // truncation toward zero
  if (days < 0) return "expired";
  // The date is cut from the bridge's own string, in whatever offset that uses; it is not
  // converted to local time.
  return fmt::format("open, closes {} ({} days left)", s.ExpiresAt->substr(0, 10), days);
}

std::string spaceText(const Share& s) {
  // A quota of 0 or less means no limit.
  if (s.QuotaBytes > 0)
    return fmt::format("{} of {} used", fmtBytes(s.UsedBytes), fmtBytes(s.QuotaBytes));
  if (s.UsedBytes > 0) return fmt::format("{} used, no limit", fmtBytes(s.UsedBytes));
  return "no limit";
}

}  // namespace

// Every text of the share is the bridge's and goes to the terminal with its
// control characters escaped.
std::string formatBridge(const std::string& label, const std::string& url, const Share& s,
                         SysTime now) {
  const auto q = [](std::string_view t) { return escapeControls(t); };
  std::string o = rule();
  o += fmt::format("  {}\n", q(s.Name));
  if (!s.Partner.empty()) {
    o += fmt::format("  for {}", q(s.Partner));
    if (!label.empty()) o += fmt::format(" (token: {})", q(label));
    o += "\n";
  } else if (!label.empty()) {
    o += fmt::format("  token: {}\n", q(label));
  }
  o += rule();
  o += directionText(s.Direction) + "\n";
  o += fmt::format("  status         {}\n", q(statusText(s, now)));
  // This test and the download one below work by exclusion, so "both" can get the lines of each.
  if (s.Direction != "out") {
    o += fmt::format("  space          {}\n", spaceText(s));
    if (s.MaxFiles > 0)
      o += fmt::format("  files          {} of {}\n", s.Files, s.MaxFiles);
    else if (s.Files > 0)
      o += fmt::format("  files          {} received so far\n", s.Files);
  }
  if (s.Direction != "in" && s.MaxDownloadBytes > 0)
    o += fmt::format("  download       {} of {} allowance used\n", fmtBytes(s.DownloadedBytes),
                     fmtBytes(s.MaxDownloadBytes));
  if (!s.Message.empty()) o += fmt::format("  message        {}\n", q(s.Message));
  o += fmt::format("  bridge         {} ({})\n", q(url), q(s.ID));
  o += rule();
  return o;
}

void printBridge(ConsoleOut& out, const std::string& label, const std::string& url,
                 const Share& s) {
  // The cast settles the tick on nanoseconds, as system_clock's own tick differs between
  // platforms.
  auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  out.out(formatBridge(label, url, s, SysTime(now.time_since_epoch())));
}

std::string formatTransferLine(const Limits& l) {
  return fmt::format(
      "  transfer       parts of {} for large files, batches up to {} or {} files, {} parallel "
      "streams\n",
      fmtBytes(l.PartSize), fmtBytes(l.BatchBytes), l.BatchFiles, l.Streams);
}

}  // namespace qv
