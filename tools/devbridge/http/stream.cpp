#include "devbridge/http/stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace devbridge::http {

namespace {

constexpr size_t kFileChunk = 256 * 1024;
// Writes this large wait until the socket can take a good part of them.
constexpr size_t kLargeWrite = 64 * 1024;

// Sends all of the buffers without SIGPIPE; false on failure or when the
// socket takes nothing for timeoutMs.
bool sendAll(int fd, std::span<const iovec> bufs, int timeoutMs) {
  std::vector<iovec> v(bufs.begin(), bufs.end());
  size_t left = 0;
  for (const auto& b : v) left += b.iov_len;
  size_t i = 0;
  while (left > 0) {
    while (v[i].iov_len == 0) ++i;
    if (left >= kLargeWrite) {
      // A blocking send into a full socket goes on as soon as a little
      // room is free, in small pieces; waiting for writability first
      // lets it go in large ones, which costs a loopback reader much less.
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, timeoutMs);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
    }
    msghdr m{};
    m.msg_iov = v.data() + i;
    m.msg_iovlen = std::min<size_t>(v.size() - i, IOV_MAX);
    ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto sent = static_cast<size_t>(w);
    left -= sent;
    while (i < v.size() && sent >= v[i].iov_len) {
      sent -= v[i].iov_len;
      ++i;
    }
    if (sent > 0) {
      v[i].iov_base = static_cast<char*>(v[i].iov_base) + sent;
      v[i].iov_len -= sent;
    }
  }
  return true;
}

}  // namespace

ssize_t SocketStream::read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
  }
}

bool SocketStream::write(std::span<const iovec> bufs) {
  return sendAll(fd_, bufs, writeTimeoutMs_);
}

bool SocketStream::sendFile(int fd, int64_t offset, size_t n) {
  // pread into a cache-sized buffer and send, not sendfile(2): this server
  // runs beside its clients, and with sendfile the receiving side copies
  // from cold page-cache pages, which cost more CPU for both ends together
  // than this copy saves (bench/devbridge_bench.sh, ranged download).
  if (fileBuf_.empty()) fileBuf_.resize(kFileChunk);
  while (n > 0) {
    ssize_t r = ::pread(fd, fileBuf_.data(), std::min(n, fileBuf_.size()), offset);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // failure, or the file ended early
    iovec v{fileBuf_.data(), static_cast<size_t>(r)};
    if (!sendAll(fd_, std::span<const iovec>(&v, 1), writeTimeoutMs_)) return false;
    offset += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void SocketStream::finishWrites() {
  ::shutdown(fd_, SHUT_WR);
}

}  // namespace devbridge::http
