/*
 * Turns echo off when standard input is a terminal, reads single bytes up to a newline, end of
 * input or a read error, then puts the saved settings back if they were changed.
 */
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "platform/terminal.h"

namespace qv {

std::optional<std::string> readSecretLine() {
  bool tty = isatty(STDIN_FILENO) == 1;
  termios saved{};
  bool restore = false;
  if (tty && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL echoes the newline even with ECHO off, so Enter still moves the cursor down.
    quiet.c_lflag |= ECHONL;
    restore = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  // Byte by byte from the descriptor, so nothing beyond the line is consumed.
  std::string line;
  bool any = false;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  if (restore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // An empty line gives an empty string; only input that ends before its first byte gives nullopt.
  if (!any) return std::nullopt;
  return line;
}

}  // namespace qv
