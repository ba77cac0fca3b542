#pragma once
// The texts of the progress reporter, without any I/O: the terminal lines
// (each starting with the erase-line sequence, so that it overwrites the
// progress line) and the JSON event objects. Paths and messages can carry
// the bridge's text: in terminal lines their control characters are
// escaped (escapeControls), in events they stay exact.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/jsonutil.h"

namespace qv::progress_format {

inline constexpr std::string_view kEraseLine = "\r\033[K";

// What one progress line or event shows.
struct Snapshot {
  int64_t bytes = 0;
  int64_t files = 0;
  int64_t totalBytes = 0;
  int64_t totalFiles = 0;
  double speed = 0;  // smoothed bytes per second
};

// " 42.0%  1.2 MB of 3.0 MB  3/7 files  512 kB/s  eta 4s", no line end.
std::string terminalLine(const Snapshot& s);
json progressEvent(const Snapshot& s);

// "  failed: <path>: <message>\n", both escaped.
std::string failLine(std::string_view path, std::string_view message);
json failEvent(std::string_view path, std::string_view message);
// "  <message>\n", escaped.
std::string warnLine(std::string_view message);
json warnEvent(std::string_view message);

json doneEvent(int64_t bytes, int64_t files, int64_t failed, std::string_view message,
               std::chrono::nanoseconds elapsed);

// Seconds with nanosecond resolution as the shortest JSON number; a whole
// number of seconds as an integer ("2", not "2.0").
json secondsValue(std::chrono::nanoseconds d);

}  // namespace qv::progress_format
