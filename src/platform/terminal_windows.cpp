#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/terminal.h"
#include "platform/win_text.h"

namespace qv {
namespace {

// The console's input mode as it was, put back on every way out.
class QuietConsole {
 public:
  explicit QuietConsole(HANDLE in) : in_(in) {
    if (!GetConsoleMode(in, &saved_)) return;
    // Typed text is not shown; the line is still edited and ended by Enter.
    quiet_ = SetConsoleMode(in, (saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) |
                                    ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) != 0;
  }
  ~QuietConsole() {
    if (quiet_) SetConsoleMode(in_, saved_);
  }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;
  bool console() const { return quiet_; }

 private:
  HANDLE in_;
  DWORD saved_ = 0;
  bool quiet_ = false;
};

}  // namespace

Result<std::optional<std::string>> readSecretLine(std::string_view prompt, std::stop_token stop) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  auto show = [&] {
    std::fwrite(prompt.data(), 1, prompt.size(), stderr);
    std::fflush(stderr);
  };
  if (in == INVALID_HANDLE_VALUE || in == nullptr) {
    show();
    return std::optional<std::string>();
  }
  // Ctrl-C is handled on a thread the system starts (SignalCatcher), and a
  // read from a pipe does not end for it: the stop token's callback cancels
  // this thread's read. (A console read with processed input ends on Ctrl-C
  // by itself.) The check before each read covers a stop that came first.
  HANDLE self = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
  std::stop_callback wake(stop, [self] {
    if (self != nullptr) CancelSynchronousIo(self);
  });
  struct CloseSelf {
    HANDLE h;
    ~CloseSelf() {
      if (h != nullptr) CloseHandle(h);
    }
  } closeSelf{self};
  QuietConsole quiet(in);
  show();
  std::string line;
  bool any = false;
  if (quiet.console()) {
    std::wstring wide;
    for (;;) {
      if (stop.stop_requested()) break;
      wchar_t c;
      DWORD n = 0;
      if (!ReadConsoleW(in, &c, 1, &n, nullptr) || n == 0) break;
      any = true;
      if (c == L'\n') break;
      wide.push_back(c);
    }
    std::fputs("\n", stderr);
    line = win::narrow(wide);
  } else {
    // A pipe or a file, read byte by byte so that nothing beyond the line
    // is consumed.
    for (;;) {
      if (stop.stop_requested()) break;
      char c;
      DWORD n = 0;
      if (!ReadFile(in, &c, 1, &n, nullptr) || n == 0) break;
      any = true;
      if (c == '\n') break;
      line.push_back(c);
    }
  }
  // A console read ends on Ctrl-C before the handler's thread may have run:
  // a moment's wait for the stop (ended by it) tells an interrupt from the
  // end of input.
  if (!any && !stop.stop_requested()) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, std::chrono::milliseconds(50), [] { return false; });
  }
  if (stop.stop_requested()) return err(Error::cancelled());
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!any) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

}  // namespace qv
