#include "engine/progress.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/units.h"

namespace qv {
namespace {

constexpr auto kThrottle = std::chrono::milliseconds(200);
constexpr std::string_view kEraseLine = "\r\033[K";

// Seconds with nanosecond resolution, as a JSON number that reads back to the
// same double in its shortest form. A whole number is stored as an integer:
// the double 2.0 would otherwise be written "2.0" rather than "2".
json secondsValue(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  const double s =
      static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  if (s == std::trunc(s) && std::fabs(s) < 9e15) return static_cast<int64_t>(s);
  return s;
}

}  // namespace

Progress::Progress(bool json, Clock& clock, ConsoleOut& out)
    : jsonOut(json), start(clock.now()), clock_(clock), out_(out) {}

std::chrono::nanoseconds Progress::elapsed() const {
  return clock_.now() - start;
}

void Progress::writeEventLocked(const json& fields) {
  out_.out(dumpJson(fields) + "\n");
}

void Progress::event(const json& fields) {
  if (!jsonOut) return;
  std::lock_guard lk(mu_);
  writeEventLocked(fields);
}

void Progress::fail(std::string_view path, const Error& e) {
  failed.fetch_add(1);
  event({{"event", "failed"}, {"path", path}, {"error", e.message()}});
  if (jsonOut) return;
  std::lock_guard lk(mu_);
  out_.err(fmt::format("{}  failed: {}: {}\n", kEraseLine, path, e.message()));
}

void Progress::warn(std::string_view message) {
  event({{"event", "warning"}, {"message", message}});
  if (jsonOut) return;
  std::lock_guard lk(mu_);
  out_.err(fmt::format("{}  {}\n", kEraseLine, message));
}

void Progress::note(std::string_view message) {
  if (jsonOut) return;
  std::lock_guard lk(mu_);
  out_.err(fmt::format("{}{}", kEraseLine, message));
}

void Progress::print(bool force) {
  std::lock_guard lk(mu_);
  const Clock::time_point now = clock_.now();
  // The throttle is tested under the lock, before any formatting, so that it
  // holds across all callers.
  if (!force && printed_ && now - lastPrint_ < kThrottle) return;
  const int64_t snap = bytes.load();
  if (printed_ && now > lastPrint_) {
    const double secs = std::chrono::duration<double>(now - lastPrint_).count();
    // A part that fails takes back the bytes it had counted, so the counter
    // can fall between two lines; that is no negative speed, just none.
    const double sample = static_cast<double>(std::max<int64_t>(snap - lastBytes_, 0)) / secs;
    speed_ = speed_ == 0 ? sample : 0.7 * speed_ + 0.3 * sample;
  }
  printed_ = true;
  lastPrint_ = now;
  lastBytes_ = snap;
  const auto speed = static_cast<int64_t>(speed_);
  if (jsonOut) {
    writeEventLocked({{"event", "progress"},
                      {"bytes", snap},
                      {"bytes_per_second", speed},
                      {"files", done.load()},
                      {"total_bytes", totalBytes},
                      {"total_files", totalFiles}});
    return;
  }
  const double percent =
      totalBytes <= 0 ? 0.0 : static_cast<double>(snap) * 100 / static_cast<double>(totalBytes);
  std::string eta;
  if (speed_ > 1 && snap < totalBytes)
    eta = "  eta " +
          fmtSeconds(static_cast<int64_t>(static_cast<double>(totalBytes - snap) / speed_));
  out_.err(fmt::format("{}{:5.1f}%  {} of {}  {}/{} files  {}/s{}", kEraseLine, percent,
                       fmtBytes(snap), fmtBytes(totalBytes), done.load(), totalFiles,
                       fmtBytes(speed), eta));
}

void Progress::finish(std::string_view message) {
  print(true);
  if (jsonOut) {
    event({{"event", "done"},
           {"bytes", bytes.load()},
           {"files", done.load()},
           {"failed", failed.load()},
           {"message", message},
           {"seconds", secondsValue(elapsed())}});
    return;
  }
  std::lock_guard lk(mu_);
  out_.err(fmt::format("{}{}\n", kEraseLine, message));
}

}  // namespace qv
