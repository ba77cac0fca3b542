#include "engine/progress.h"

#include <algorithm>

#include "core/quote.h"
#include "engine/progress_format.h"

namespace qv {
namespace {

namespace pf = progress_format;
constexpr auto kThrottle = std::chrono::milliseconds(200);

}  // namespace

Progress::Progress(bool json, Clock& clock, ConsoleOut& out)
    : jsonOut_(json), clock_(clock), out_(out), start_(clock.now()) {}

Progress::~Progress() {
  // A progress line stays: it shows how far an interrupted transfer came.
  if (standing_ == Standing::note) out_.err(pf::kEraseLine);
}

std::chrono::nanoseconds Progress::elapsed() const {
  return clock_.now() - start_;
}

void Progress::addBytes(int64_t n) {
  counters_.addBytes(n);
  print();
}

void Progress::fileDone() {
  counters_.fileDone();
  print();
}

void Progress::event(const json& fields) {
  if (!jsonOut_) return;
  MutexLock lk(mu_);
  out_.out(dumpJson(fields) + "\n");
}

void Progress::plan(const json& fields, std::string_view text) {
  if (jsonOut_) {
    event(fields);
    return;
  }
  line(text);
}

void Progress::line(std::string_view text) {
  MutexLock lk(mu_);
  out_.err(text);
  standing_ = !text.empty() && text.back() != '\n' ? Standing::note : Standing::nothing;
}

void Progress::result(std::string_view text) {
  if (text.empty()) return;
  MutexLock lk(mu_);
  if (standing_ != Standing::nothing) out_.err(pf::kEraseLine);
  standing_ = Standing::nothing;
  out_.out(text);
}

void Progress::fail(std::string_view path, const Error& e) {
  counters_.fileFailed();
  if (jsonOut_) {
    event(pf::failEvent(path, e.message()));
    return;
  }
  MutexLock lk(mu_);
  out_.err(pf::failLine(path, e.message()));
  standing_ = Standing::nothing;
}

void Progress::warn(std::string_view message) {
  if (jsonOut_) {
    event(pf::warnEvent(message));
    return;
  }
  MutexLock lk(mu_);
  out_.err(pf::warnLine(message));
  standing_ = Standing::nothing;
}

void Progress::note(std::string_view message) {
  if (jsonOut_) return;
  MutexLock lk(mu_);
  out_.err(std::string(pf::kEraseLine).append(escapeControls(message)));
  standing_ = Standing::note;
}

void Progress::print(bool force) {
  MutexLock lk(mu_);
  const Clock::time_point now = clock_.now();
  // The throttle is tested under the lock, before any formatting, so that it
  // holds across all callers.
  if (!force && printed_ && now - lastPrint_ < kThrottle) return;
  const int64_t snap = counters_.bytes();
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
  const pf::Snapshot s{snap, counters_.done(), counters_.totalBytes(), counters_.totalFiles(),
                       static_cast<double>(static_cast<int64_t>(speed_))};
  if (jsonOut_) {
    out_.out(dumpJson(pf::progressEvent(s)) + "\n");
    return;
  }
  // The line shows the smoothed speed itself, the event its whole bytes.
  pf::Snapshot t = s;
  t.speed = speed_;
  out_.err(pf::terminalLine(t));
  standing_ = Standing::progress;
}

void Progress::finish(std::string_view message) {
  print(true);
  if (jsonOut_) {
    event(
        pf::doneEvent(counters_.bytes(), counters_.done(), counters_.failed(), message, elapsed()));
    return;
  }
  MutexLock lk(mu_);
  out_.err(std::string(pf::kEraseLine).append(escapeControls(message)).append("\n"));
  standing_ = Standing::nothing;
}

}  // namespace qv
