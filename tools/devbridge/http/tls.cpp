/*
 * Carries a connection's bytes through OpenSSL so that the HTTP code can treat TLS like a plain
 * socket. One TlsContext holds the settings, certificate and key, and each TlsStream makes its own
 * SSL object from it. handshake() has to succeed before a stream is read or written. OpenSSL keeps
 * its errors in a queue per thread, and a stale entry can make SSL_get_error misjudge a later
 * call, so the failure paths here empty that queue.
 */
#include "devbridge/http/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace devbridge::http {

namespace {

constexpr size_t kGather = 64 * 1024;       // smaller buffers are joined before SSL_write
constexpr size_t kFileChunk = 1024 * 1024;  // sendFile: bytes per pread
constexpr size_t kReadBuffer = 256 * 1024;  // read-ahead: records taken per read(2)

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // ALPN names carry a length byte in front: 8 for the eight characters of "http/1.1". The array
  // is static because the chosen pointer may point into it after the callback returns.
  static const unsigned char kOurs[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  unsigned char len = 0;
  if (SSL_select_next_proto(&chosen, &len, kOurs, sizeof kOurs - 1, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    *outlen = len;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN
}

std::string lastSslError() {
  // Takes the oldest entry, usually nearest the cause, and drops the rest.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

qv::Result<std::shared_ptr<TlsContext>> TlsContext::load(const std::string& certFile,
                                                         const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return qv::errf("cannot make a TLS context: {}", lastSslError());
  // From here the holder owns ctx, so each early return frees it.
  std::shared_ptr<TlsContext> holder(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes TCP without close_notify then counts as a normal end: read() returns 0 for
  // it, not -1.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadBuffer);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
  // The certificate goes in first, so that the key can be compared with it.
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return qv::errf("cannot load the TLS certificate and key: {}", lastSslError());
  }
  return holder;
}

TlsContext::~TlsContext() {
  SSL_CTX_free(ctx_);
}

TlsStream::TlsStream(const TlsContext& ctx, int fd) : Stream(fd), ssl_(SSL_new(ctx.native())) {
  // The SSL object does not take over the socket: SSL_free in the destructor leaves fd open for
  // its owner. If SSL_new failed, ssl_ stays null and handshake() reports it.
  if (ssl_ != nullptr) SSL_set_fd(ssl_, fd);
}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
  ERR_clear_error();
}

bool TlsStream::handshake() {
  if (ssl_ == nullptr) return false;
  bool ok = SSL_accept(ssl_) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

bool TlsStream::resumed() const {
  return ssl_ != nullptr && SSL_session_reused(ssl_) == 1;
}

ssize_t TlsStream::read(char* buf, size_t n) {
  size_t got = 0;
  if (SSL_read_ex(ssl_, buf, n, &got) != 1) {
    // SSL_read_ex returns 0 on failure, hence the constant. The error must be fetched before the
    // queue is cleared.
    int e = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  // With read-ahead one read(2) brings several records; hand over what is
  // already here rather than one record per call.
  while (got < n && SSL_has_pending(ssl_) == 1) {
    size_t more = 0;
    if (SSL_read_ex(ssl_, buf + got, n - got, &more) != 1) {
      ERR_clear_error();
      break;  // reported by the next call
    }
    got += more;
  }
  return static_cast<ssize_t>(got);
}

bool TlsStream::writeRaw(const char* d, size_t n) {
  while (n > 0) {
    size_t w = 0;
    if (SSL_write_ex(ssl_, d, n, &w) != 1) {
      ERR_clear_error();
      return false;
    }
    d += w;
    n -= w;
  }
  return true;
}

bool TlsStream::write(std::span<const iovec> bufs) {
  // Each SSL_write makes at least one record; small pieces (a chunk's size
  // line, a head) go out together.
  scratch_.clear();
  // Order is kept by flushing the gathered bytes before a large buffer. A 200-byte head and a 100
  // KiB body make two writes, 200 bytes and then the body uncopied; two 40 KiB buffers are joined
  // and leave as one write of 80 KiB.
  for (const iovec& v : bufs) {
    const char* d = static_cast<const char*>(v.iov_base);
    if (v.iov_len < kGather) {
      scratch_.insert(scratch_.end(), d, d + v.iov_len);
      if (scratch_.size() < kGather) continue;
    }
    if (!scratch_.empty()) {
      if (!writeRaw(scratch_.data(), scratch_.size())) return false;
      scratch_.clear();
    }
    if (v.iov_len >= kGather && !writeRaw(d, v.iov_len)) return false;
  }
  return scratch_.empty() || writeRaw(scratch_.data(), scratch_.size());
}

bool TlsStream::sendFile(int fd, int64_t offset, size_t n) {
  if (fileBuf_.empty()) fileBuf_.resize(kFileChunk);
  while (n > 0) {
    ssize_t r = ::pread(fd, fileBuf_.data(), std::min(n, fileBuf_.size()), offset);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (!writeRaw(fileBuf_.data(), static_cast<size_t>(r))) return false;
    offset += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void TlsStream::finishWrites() {
  // SSL_shutdown is an error during a handshake, so an unfinished one gets only the socket's FIN.
  if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);  // our close_notify; no wait for theirs
  ERR_clear_error();
  ::shutdown(fd_, SHUT_WR);
}

}  // namespace devbridge::http
