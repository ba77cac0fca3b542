#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/fd.h"
#include "platform/pipe.h"
#include "platform/terminal.h"

namespace qv {
namespace {

// The terminal's settings as they were, put back on every way out.
class QuietTerminal {
 public:
  QuietTerminal() {
    if (isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    quiet_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~QuietTerminal() {
    if (quiet_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

 private:
  termios saved_{};
  bool quiet_ = false;
};

}  // namespace

Result<std::optional<std::string>> readSecretLine(std::string_view prompt, std::stop_token stop) {
  // The signals are taken by a thread of their own (SignalCatcher), so a
  // read blocked here would never see Ctrl-C: the wait is on standard input
  // and on a pipe that the stop token's callback writes to.
  Fd wakeRead, wakeWrite;
  if (int e = posix::openPipe(wakeRead, wakeWrite); e != 0) return err(sysError("pipe", e));
  std::stop_callback wake(stop, [&] {
    const char c = 1;
    (void)!::write(wakeWrite.get(), &c, 1);
  });
  QuietTerminal quiet;
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  // Byte by byte from the descriptor, so nothing beyond the line is consumed.
  std::string line;
  bool any = false;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stop.stop_requested()) return err(Error::cancelled());
    if (fds[0].revents == 0) continue;
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!any) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

}  // namespace qv
