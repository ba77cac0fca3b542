#pragma once
// An answer of the local bridge's server and how it goes on the wire: a
// body held whole, or one that a provider writes through a Sink while it is
// sent: of a known length (Content-Length) or chunked. A provider that
// returns false cuts the answer off: what it wrote so far goes out and the
// connection is closed. A raw provider writes the whole answer, head
// included, as bytes: for peers in tests that break the rules of HTTP.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devbridge/http/request.h"
#include "devbridge/http/stream.h"

namespace devbridge::http {

class Sink {
 public:
  virtual ~Sink() = default;
  // False when the connection failed; the provider should return false then.
  virtual bool write(const char* d, size_t n) = 0;
  // n bytes of the open file fd from offset, read and sent in large pieces.
  virtual bool writeFile(int fd, int64_t offset, size_t n) = 0;
};

// n bytes of fd from offset handed to to.write() in pieces of at most
// `piece` bytes, for a sink that cannot send a file as it is. False when a
// read fails (readFailed then set) or a write does.
bool writeFileInPieces(Sink& to, int fd, int64_t offset, size_t n, size_t piece, bool& readFailed);

struct Response {
  int status = -1;              // -1: no answer made yet
  std::vector<Header> headers;  // besides Content-Type and the framing fields
  std::string contentType;
  std::string content;  // the body, unless there is a provider
  int64_t length = -1;  // provider: the body's length; -1: chunked
  std::function<bool(Sink&)> provider;
  std::function<void(bool ok)> done;  // once, after the body; ok when all of it went out
  bool close = false;                 // close the connection after this answer
  bool abort = false;                 // close it without any answer (a fault)
  bool raw = false;                   // the provider writes the head too; the connection closes

  void setHeader(std::string name, std::string value);
  void setContent(std::string body, std::string type);
  void setProvider(int64_t len, std::string type, std::function<bool(Sink&)> p,
                   std::function<void(bool)> d = {});
  void setChunkedProvider(std::string type, std::function<bool(Sink&)> p,
                          std::function<void(bool)> d = {});
  // Nothing is added: no status line, no fields, no framing.
  void setRawProvider(std::function<bool(Sink&)> p, std::function<void(bool)> d = {});
};

// The standard reason phrase of a status ("OK", "Not Found", ...).
const char* reasonPhrase(int status);

// Writes the answer. keepAlive false adds "Connection: close". Returns true
// when the whole answer went out and the connection can carry another
// request (never after a raw answer); calls r.done either way.
bool writeResponse(Stream& s, Response& r, bool keepAlive);

}  // namespace devbridge::http
