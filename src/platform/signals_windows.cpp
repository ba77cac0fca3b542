// Console control events in place of signals: Ctrl-C, Ctrl-Break, the
// console's close, logoff and shutdown. The handler runs on a thread of its
// own that the system starts; the first event cancels the run's stop
// source and later ones are swallowed, so the process ends only when the
// run has wound down (or, for a close, when the system's grace period ends).
#include <windows.h>

#include <atomic>

#include "core/mutex.h"
#include "platform/signals.h"

namespace qv {
namespace {

Mutex mu;
std::stop_source* current GUARDED_BY(mu) = nullptr;

BOOL WINAPI onControl(DWORD event) {
  {
    MutexLock lock(mu);
    if (current != nullptr) current->request_stop();  // later ones: no effect
  }
  switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Returning would end the process at once; waiting here gives the run
      // the seconds the system allows to stop its transfers and keep its
      // partial files. The process ends when main returns.
      Sleep(INFINITE);
      return TRUE;
    default:
      return TRUE;
  }
}

}  // namespace

struct SignalCatcher::Impl {
  std::stop_source source;
};

SignalCatcher::SignalCatcher(std::stop_source source) : impl_(new Impl{std::move(source)}) {
  {
    MutexLock lock(mu);
    current = &impl_->source;
  }
  SetConsoleCtrlHandler(onControl, TRUE);
}

SignalCatcher::~SignalCatcher() {
  SetConsoleCtrlHandler(onControl, FALSE);
  {
    MutexLock lock(mu);
    current = nullptr;
  }
  delete impl_;
}

}  // namespace qv
