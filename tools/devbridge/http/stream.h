#pragma once
// A connected byte stream of the local bridge's server: a plain TCP socket,
// or TLS over one (tls.h). Blocking I/O with timeouts; another thread
// ends a blocked read or write with shutdown(2) on the socket.
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace devbridge::http {

class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The socket (not owned).
  int fd() const { return fd_; }
  // Up to n bytes into buf: the count, 0 at the peer's end of the stream,
  // -1 on failure, timeout or shutdown.
  virtual ssize_t read(char* buf, size_t n) = 0;
  // All bytes of the buffers, in order; false on failure.
  virtual bool write(std::span<const iovec> bufs) = 0;
  // n bytes of the open file fd from offset; false on failure or when the
  // file ends early.
  virtual bool sendFile(int fd, int64_t offset, size_t n) = 0;
  // Ends the sending side (TLS: close_notify, then the socket's FIN).
  virtual void finishWrites() = 0;

  bool write(const char* d, size_t n) {
    iovec v{const_cast<char*>(d), n};
    return write(std::span<const iovec>(&v, 1));
  }

 protected:
  int fd_;
};

// A plain TCP socket. A write fails when the peer takes nothing for
// writeTimeoutMs.
class SocketStream : public Stream {
 public:
  explicit SocketStream(int fd, int writeTimeoutMs = 60000)
      : Stream(fd), writeTimeoutMs_(writeTimeoutMs) {}
  ssize_t read(char* buf, size_t n) override;
  bool write(std::span<const iovec> bufs) override;
  using Stream::write;
  bool sendFile(int fd, int64_t offset, size_t n) override;
  void finishWrites() override;

 private:
  int writeTimeoutMs_;
  std::vector<char> fileBuf_;  // sendFile's reads
};

}  // namespace devbridge::http
