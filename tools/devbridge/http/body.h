#pragma once
// Reading one connection's bytes: heads and chunk-size lines through a
// buffer (Input), request bodies of known length or in chunked coding
// (Body). Large body reads go straight from the socket into the caller's
// buffer, bounded by what the body still holds, so the bytes of a pipelined
// next request are never taken.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "devbridge/http/request.h"
#include "devbridge/http/stream.h"

namespace devbridge::http {

class Input {
 public:
  Input(Stream& s, size_t capacity);

  std::string_view buffered() const { return {buf_.data() + begin_, end_ - begin_}; }
  void consume(size_t n) { begin_ += n; }
  bool full() const { return begin_ == 0 && end_ == buf_.size(); }
  // Reads more into the buffer: the count, 0 at the end of the stream, -1
  // on failure (also when the buffer is full).
  ssize_t fill();
  // Up to n bytes into dst: buffered bytes first, else straight from the
  // stream when n is large, else through the buffer.
  ssize_t read(char* dst, size_t n);
  Stream& stream() { return s_; }

 private:
  Stream& s_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
};

struct BodyLimits {
  size_t maxLine = 4096;           // a chunk-size line with its extensions
  size_t maxTrailers = 64 * 1024;  // the trailer section after the last chunk
};

class Body {
 public:
  // sendContinue is called before the first read when the client waits for
  // "100 Continue"; false from it fails the read.
  Body(Input& in, Framing f, std::function<bool()> sendContinue, BodyLimits limits = {});

  // Up to n bytes of the body; 0 at its end; an error when the stream broke
  // off or the chunked coding is malformed (the body is then broken).
  qv::Result<size_t> read(char* buf, size_t n);
  // Reads and drops the rest, at most `limit` bytes; true when the body
  // ended within it.
  bool skip(int64_t limit);

  bool finished() const { return done_; }
  bool broken() const { return broken_; }
  // The client waits for "100 Continue" and has not had it: it may never
  // send the body.
  bool continueOwed() const { return continueOwed_; }
  int64_t received() const { return received_; }
  // Bytes still to come when known (a length body); -1 when unknown.
  int64_t remaining() const;

 private:
  qv::Status fail(std::string why);
  qv::Result<std::string_view> line(size_t max);
  qv::Status nextChunk();

  Input& in_;
  Framing f_;
  std::function<bool()> sendContinue_;
  BodyLimits limits_;
  bool continueOwed_ = false;
  bool done_ = false;
  bool broken_ = false;
  std::string error_;
  int64_t left_ = 0;       // of the body (length) or of the current chunk (chunked)
  bool chunkEnd_ = false;  // chunked: the CRLF after a chunk's data is due
  int64_t received_ = 0;
};

}  // namespace devbridge::http
