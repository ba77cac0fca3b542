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
    // The destructor wakes the thread with a signal of its own once quit is
    // set; the period is only a backstop.
    timespec period{0, 100 * 1000 * 1000};
    while (!impl->quit.load()) {
      int sig = sigtimedwait(&set, nullptr, &period);
      if (impl->quit.load()) break;
      if (sig == SIGINT || sig == SIGTERM) impl->source.request_stop();  // later ones: no effect
    }
  });
}

SignalCatcher::~SignalCatcher() {
  impl_->quit.store(true);
  // Without this every command ended up to a period late, waiting here.
  pthread_kill(impl_->thread.native_handle(), SIGTERM);
  impl_->thread.join();
  delete impl_;
}

}  // namespace qv
