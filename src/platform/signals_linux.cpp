// The signal thread waits with sigtimedwait, which Linux has and macOS
// does not (its port waits another way, with the same contract).
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "platform/signals.h"

namespace qv {

struct SignalCatcher::Impl {
  std::stop_source source;
  std::atomic<bool> quit{false};
  std::thread thread;
};

SignalCatcher::SignalCatcher(std::stop_source source) : impl_(new Impl{std::move(source), {}, {}}) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  impl_->thread = std::thread([impl = impl_, set] {
    // The destructor wakes the thread with a signal of the set sent to it
    // alone, after setting quit, so that signal is no interrupt. The period
    // is only a second way out.
    timespec period{1, 0};
    for (;;) {
      int sig = sigtimedwait(&set, nullptr, &period);
      if (impl->quit.load()) return;
      if (sig == SIGINT || sig == SIGTERM) impl->source.request_stop();  // later ones: no effect
    }
  });
}

// Every command ends here: waiting out the signal thread's period made each
// run up to that period longer than its work.
SignalCatcher::~SignalCatcher() {
  impl_->quit.store(true);
  pthread_kill(impl_->thread.native_handle(), SIGTERM);
  impl_->thread.join();
  delete impl_;
}

}  // namespace qv
