// Maps by mmap(2); faults in them (SIGBUS) caught by a handler that jumps
// back into the guarded run of the faulting thread.
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#include "platform/file_map.h"
#include "platform/fs_posix.h"

namespace qv {
namespace {

// The guarded run of this thread, if one is under way. Plain data: the
// signal handler reads it.
thread_local sigjmp_buf* tGuard = nullptr;

struct sigaction gPrevious {};

void onSigbus(int sig, siginfo_t* info, void* uctx) {
  if (sigjmp_buf* g = tGuard) {
    tGuard = nullptr;
    siglongjmp(*g, 1);
  }
  // Not ours: what was there before takes it, or the default action (the
  // fault repeats once this returns, or the raise is delivered).
  if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction != nullptr) {
    gPrevious.sa_sigaction(sig, info, uctx);
    return;
  }
  if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN &&
      gPrevious.sa_handler != nullptr) {
    gPrevious.sa_handler(sig);
    return;
  }
  signal(SIGBUS, SIG_DFL);
  raise(SIGBUS);
}

void installOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = onSigbus;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &gPrevious);
  });
}

}  // namespace

void FileMap::unmap() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

size_t fileMapAlignment() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

std::optional<FileMap> mapForReading(File& f, int64_t off, size_t n) {
  const int fd = posix::fdOf(f);
  if (fd < 0 || n == 0 || off < 0 || static_cast<size_t>(off) % fileMapAlignment() != 0)
    return std::nullopt;
  void* p = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(off));
  if (p == MAP_FAILED) return std::nullopt;
  (void)::madvise(p, n, MADV_SEQUENTIAL);
  return FileMap(static_cast<const char*>(p), n);
}

bool runMapGuarded(void (*fn)(void* ctx), void* ctx) {
  installOnce();
  // The signal mask is saved and restored by the jump: the handler runs
  // with SIGBUS blocked, and a later fault while it stayed blocked would
  // kill the process.
  sigjmp_buf guard;
  if (sigsetjmp(guard, 1) != 0) return false;  // tGuard was cleared by the handler
  tGuard = &guard;
  fn(ctx);
  tGuard = nullptr;
  return true;
}

}  // namespace qv
