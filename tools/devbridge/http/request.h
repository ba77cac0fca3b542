#pragma once
// An HTTP/1.1 request head as the local bridge's server reads it: request
// line, header fields, decoded path and query values, and how the body is
// framed. parseHead and framing are pure functions of the head's bytes, so
// their limits and refusals are tested without a socket.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devbridge::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // percent-decoded, without the query
  std::string query;   // raw, after '?'
  int minorVersion = 1;
  std::vector<Header> headers;
  std::vector<std::pair<std::string, std::string>> params;  // decoded query values
  std::vector<std::string> matches;  // groups of the route pattern; [0] is the whole path
  std::string body;                  // routes that take their body whole only

  bool hasHeader(std::string_view name) const;
  // The first field of that name (any case); "" when absent.
  std::string header(std::string_view name) const;
  bool hasParam(std::string_view name) const;
  std::string param(std::string_view name) const;
};

struct HeadLimits {
  size_t maxBytes = 64 * 1024;  // request line and fields together
  size_t maxFields = 100;
};

// A refused head: the status to answer and the reason (for the log).
struct HeadError {
  int status = 400;
  std::string reason;
};

// Offset just past the empty line that ends the head in buf (CRLF or bare
// LF line ends); npos while the head is incomplete.
size_t headEnd(std::string_view buf);

// Parses a complete head, empty line included.
std::expected<Request, HeadError> parseHead(std::string_view head, const HeadLimits& limits = {});

struct Framing {
  enum class Kind { none, length, chunked };
  Kind kind = Kind::none;
  int64_t length = 0;           // Kind::length
  bool expectContinue = false;  // the client waits for "100 Continue" before the body
  bool keepAlive = true;        // the connection may carry another request
};

// How the request's body is framed, from its fields. Refuses what cannot be
// framed safely: an unknown transfer coding, chunked together with a length,
// conflicting or malformed lengths.
std::expected<Framing, HeadError> framing(const Request& r);

// %XX decoded (an invalid escape stays as it is); '+' is a space when asked.
std::string urlDecode(std::string_view s, bool plusIsSpace);

}  // namespace devbridge::http
