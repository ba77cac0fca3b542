/*
 * Moves bytes between memory or an open file and a connected plain socket. Writes and file sends
 * loop until everything has been taken, since the kernel may accept only part of a request; an
 * interrupted call is retried and any other error ends the operation as failed, possibly with some
 * bytes already sent.
 */
#include "devbridge/http_stream.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace devbridge::http {

bool sendAll(int fd, std::span<const iovec> bufs) {
  std::vector<iovec> v(bufs.begin(), bufs.end());
  size_t i = 0;
  while (i < v.size()) {
    if (v[i].iov_len == 0) {
      ++i;
      continue;
    }
    msghdr m{};
    m.msg_iov = v.data() + i;
    m.msg_iovlen = std::min<size_t>(v.size() - i, IOV_MAX);
    ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<size_t>(w);
    // Steps past the buffers sent whole, then trims the one cut short: with buffers of 10 and 20
    // bytes and 15 sent, the first is passed and the second resumes 5 bytes in.
    while (i < v.size() && left >= v[i].iov_len) {
      left -= v[i].iov_len;
      ++i;
    }
    if (left > 0) {
      v[i].iov_base = static_cast<char*>(v[i].iov_base) + left;
      v[i].iov_len -= left;
    }
  }
  return true;
}

ssize_t SocketStream::read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
  }
}

bool SocketStream::write(std::span<const iovec> bufs) {
  return sendAll(fd_, bufs);
}

bool SocketStream::sendFile(int fd, int64_t offset, size_t n) {
  // sendfile advances off itself and leaves the file's own position alone.
  auto off = static_cast<off_t>(offset);
  while (n > 0) {
    // SIGPIPE is blocked on the server's threads: a closed peer gives EPIPE.
    ssize_t w = ::sendfile(fd_, fd, &off, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;  // failure, or the file ended early
    n -= static_cast<size_t>(w);
  }
  return true;
}

void SocketStream::finishWrites() {
  ::shutdown(fd_, SHUT_WR);
}

}  // namespace devbridge::http
