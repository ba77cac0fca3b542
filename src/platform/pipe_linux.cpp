/*
 * Makes both ends in one call; on failure the caller's Fds stay untouched.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qv::posix {

int openPipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errno;
  readEnd = Fd(p[0]);
  writeEnd = Fd(p[1]);
  return 0;
}

}  // namespace qv::posix
