#pragma once
// The progress and event reporter of a transfer command. It keeps the
// counters, draws the self-overwriting progress line on standard error, or in
// JSON mode writes one event object per line on standard output instead, and
// carries every note, warning and per-file failure so that lines from many
// workers never interleave.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/jsonutil.h"
#include "engine/console_out.h"

namespace qv {

class Progress {
 public:
  explicit Progress(bool jsonOut, Clock& clock = realClock(), ConsoleOut& out = stdConsole());
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Counts one failed file and reports it: a "failed" event, or the line
  // "  failed: <path>: <message>".
  void fail(std::string_view path, const Error& e);
  // A "warning" event, or the line "  <message>".
  void warn(std::string_view message);
  // A passing status text without a line end, so the next line overwrites it.
  // Terminal mode only; nothing at all in JSON mode.
  void note(std::string_view message);
  // One JSON line from a map (keys come out in ascending order). JSON mode
  // only.
  void event(const json& fields);
  // The progress line or "progress" event, at most every 200 ms unless forced.
  void print(bool force = false);
  // A forced print, then the closing message line or the "done" event.
  void finish(std::string_view message);

  // Time since the reporter was created.
  std::chrono::nanoseconds elapsed() const;

  const bool jsonOut;
  const Clock::time_point start;
  // Changed by atomic adds from any task; `failed` by fail() only.
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> failed{0};
  // Set once by the planning step before any worker starts, read after.
  int64_t totalBytes = 0;
  int64_t totalFiles = 0;

 private:
  // Writes one event line; mu_ must be held.
  void writeEventLocked(const json& fields);

  Clock& clock_;
  ConsoleOut& out_;
  // Serialises every write to either stream and guards the speed state.
  // Never re-entered: nothing called with it held takes it again.
  std::mutex mu_;
  bool printed_ = false;         // guarded by mu_; false until the first report
  Clock::time_point lastPrint_;  // guarded by mu_
  int64_t lastBytes_ = 0;        // guarded by mu_
  double speed_ = 0;             // guarded by mu_; smoothed bytes per second
};

}  // namespace qv
