/*
 * Builds each line or event from its arguments alone and keeps no state, so the caller decides
 * when to print. Speeds and remaining times are cut to whole numbers, not rounded.
 */
#include "engine/progress_format.h"

#include <cmath>

#include <fmt/format.h>

#include "core/quote.h"
#include "core/units.h"

namespace qv::progress_format {

std::string terminalLine(const Snapshot& s) {
  // A total of zero shows as 0.0% instead of dividing by it. The product is formed in double,
  // where a large byte count cannot overflow.
  const double percent =
      s.totalBytes <= 0 ? 0.0
                        : static_cast<double>(s.bytes) * 100 / static_cast<double>(s.totalBytes);
  std::string eta;
  // No estimate at 1 byte per second or less, or once nothing remains. With 1000000 of 3000000
  // bytes done at 500000 per second, it is 4 seconds.
  if (s.speed > 1 && s.bytes < s.totalBytes)
    eta = "  eta " +
          fmtSeconds(static_cast<int64_t>(static_cast<double>(s.totalBytes - s.bytes) / s.speed));
  return fmt::format("{}{:5.1f}%  {} of {}  {}/{} files  {}/s{}", kEraseLine, percent,
                     fmtBytes(s.bytes), fmtBytes(s.totalBytes), s.files, s.totalFiles,
                     fmtBytes(static_cast<int64_t>(s.speed)), eta);
}

json progressEvent(const Snapshot& s) {
  return {{"event", "progress"},
          {"bytes", s.bytes},
          {"bytes_per_second", static_cast<int64_t>(s.speed)},
          {"files", s.files},
          {"total_bytes", s.totalBytes},
          {"total_files", s.totalFiles}};
}

std::string failLine(std::string_view path, std::string_view message) {
  return fmt::format("{}  failed: {}: {}\n", kEraseLine, escapeControls(path),
                     escapeControls(message));
}

json failEvent(std::string_view path, std::string_view message) {
  return {{"event", "failed"}, {"path", path}, {"error", message}};
}

std::string warnLine(std::string_view message) {
  return fmt::format("{}  {}\n", kEraseLine, escapeControls(message));
}

json warnEvent(std::string_view message) {
  return {{"event", "warning"}, {"message", message}};
}

json doneEvent(int64_t bytes, int64_t files, int64_t failed, std::string_view message,
               std::chrono::nanoseconds elapsed) {
  return {{"event", "done"},  {"bytes", bytes},     {"files", files},
          {"failed", failed}, {"message", message}, {"seconds", secondsValue(elapsed)}};
}

json secondsValue(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  // Whole seconds and the remainder are converted apart, since a nanosecond count above 2^53 may
  // not fit a double exactly: 1500000000 becomes 1 + 0.5.
  const double s =
      static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  if (s == std::trunc(s) && std::fabs(s) < 9e15) return static_cast<int64_t>(s);
  return s;
}

}  // namespace qv::progress_format
