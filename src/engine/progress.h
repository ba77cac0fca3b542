#pragma once
// The progress and event reporter of a transfer command: the one writer of
// the console while a transfer runs. It owns the transfer's counters, draws
// the self-overwriting progress line on standard error (or, in JSON mode,
// writes one event object per line on standard output), and carries every
// note, warning, per-file failure, plan line and result line, so that lines
// from many workers never interleave. The counters live in
// TransferCounters, the texts in progress_format, the streams behind
// ConsoleOut.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/jsonutil.h"
#include "core/mutex.h"
#include "engine/console_out.h"
#include "engine/transfer_counters.h"

namespace qv {

class Progress {
 public:
  Progress(bool jsonOut, Clock& clock, ConsoleOut& out);
  // Erases a note left standing, so that what the program writes next (an
  // error line) starts on a clean line.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool jsonOut() const { return jsonOut_; }

  // Counting, from any task. addBytes and fileDone redraw the line
  // (throttled).
  void addBytes(int64_t n);
  void takeBack(int64_t n) { counters_.takeBack(n); }
  void fileDone();
  void setTotals(int64_t bytes, int64_t files) { counters_.setTotals(bytes, files); }
  int64_t bytes() const { return counters_.bytes(); }
  int64_t done() const { return counters_.done(); }
  int64_t failed() const { return counters_.failed(); }
  int64_t totalBytes() const { return counters_.totalBytes(); }
  int64_t totalFiles() const { return counters_.totalFiles(); }
  // The counters alone: counting without drawing.
  TransferCounters& counters() { return counters_; }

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
  // The plan of a transfer: the event in JSON mode, else the line (given
  // whole, line end included) on standard error.
  void plan(const json& fields, std::string_view line);
  // People's text on standard error, in either mode (a summary that a
  // script reading the events does not need, but a person does).
  void line(std::string_view text);
  // Results on standard output (a dry-run listing, verify's lines), in
  // either mode. A note or progress line left standing on standard error is
  // erased first: on a terminal both streams share the line, and the result
  // would otherwise be written on after the note.
  void result(std::string_view text);
  // The progress line or "progress" event, at most every 200 ms unless forced.
  void print(bool force = false);
  // A forced print, then the closing message line or the "done" event.
  void finish(std::string_view message);

  // Time since the reporter was created.
  std::chrono::nanoseconds elapsed() const;

 private:
  const bool jsonOut_;
  Clock& clock_;
  ConsoleOut& out_;
  const Clock::time_point start_;
  TransferCounters counters_;
  // Serialises every write to either stream and guards the speed state.
  // Never re-entered: nothing called with it held takes it again.
  Mutex mu_;
  bool printed_ GUARDED_BY(mu_) = false;  // false until the first report
  Clock::time_point lastPrint_ GUARDED_BY(mu_);
  int64_t lastBytes_ GUARDED_BY(mu_) = 0;
  double speed_ GUARDED_BY(mu_) = 0;  // smoothed bytes per second
  // What ends standard error without a line end: erased before a result
  // line (a note also when the reporter goes).
  enum class Standing { nothing, note, progress };
  Standing standing_ GUARDED_BY(mu_) = Standing::nothing;
};

}  // namespace qv
