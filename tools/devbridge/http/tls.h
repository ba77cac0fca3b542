#pragma once
// TLS for the local bridge's server on OpenSSL: the context made once from a
// certificate chain and key, and the stream of one connection.
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "devbridge/http/stream.h"

using SSL_CTX = struct ssl_ctx_st;
using SSL = struct ssl_st;

namespace devbridge::http {

class TlsContext {
 public:
  // A server context for TLS 1.2 and newer, offering only "http/1.1" by
  // ALPN. Fails on unreadable files or a key that does not match.
  static qv::Result<std::shared_ptr<TlsContext>> load(const std::string& certFile,
                                                      const std::string& keyFile);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* native() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// TLS over a connected socket (not owned). handshake() first.
class TlsStream : public Stream {
 public:
  TlsStream(const TlsContext& ctx, int fd);
  ~TlsStream() override;

  bool handshake();
  // After a handshake: whether it resumed an earlier session (a ticket or
  // a session id the client brought) rather than doing a full one.
  bool resumed() const;
  ssize_t read(char* buf, size_t n) override;
  bool write(std::span<const iovec> bufs) override;
  using Stream::write;
  // Read from the file and written through TLS in large pieces.
  bool sendFile(int fd, int64_t offset, size_t n) override;
  void finishWrites() override;

 private:
  bool writeRaw(const char* d, size_t n);

  SSL* ssl_ = nullptr;
  std::vector<char> scratch_;  // small buffers gathered into one record
  std::vector<char> fileBuf_;  // sendFile's reads
};

}  // namespace devbridge::http
