/*
 * Builds answers and puts them on a stream. The setters of Response choose one of four shapes: a
 * whole body, a provider of known length, a chunked provider or a raw one. writeResponse picks the
 * matching path and runs the provider against a sink that adds the framing. The framed sinks hold
 * the head back until there is something to send with it, and they remember a failure in ok_, so
 * that later writes are refused and the answer is reported as cut. The done callback runs last,
 * with the outcome.
 */
#include "devbridge/http/response.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace devbridge::http {

namespace {

constexpr size_t kChunkBuffer = 256 * 1024;  // small writes are gathered into chunks this large

std::string makeHead(const Response& r, bool keepAlive, int64_t length) {
  std::string h = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reasonPhrase(r.status));
  if (!r.contentType.empty()) h += fmt::format("Content-Type: {}\r\n", r.contentType);
  for (const auto& f : r.headers) h += fmt::format("{}: {}\r\n", f.name, f.value);
  h += length >= 0 ? fmt::format("Content-Length: {}\r\n", length)
                   : std::string("Transfer-Encoding: chunked\r\n");
  if (!keepAlive) h += "Connection: close\r\n";
  h += "\r\n";
  return h;
}

// iovec has a non-const pointer even for writing; the bytes are only read.
iovec iov(const void* d, size_t n) {
  return iovec{const_cast<void*>(d), n};
}

// A body of announced length. The head waits for the first bytes so that a
// small answer leaves in one write.
class FixedSink : public Sink {
 public:
  FixedSink(Stream& s, std::string head, int64_t length)
      : s_(s), head_(std::move(head)), length_(length) {}

  // The head goes along with the first piece: a head of 150 bytes and a body of 20 leave as one
  // write of 170. Later calls pass an empty first element.
  bool write(const char* d, size_t n) override {
    if (!admit(n)) return false;
    iovec v[2] = {iov(head_.data(), head_.size()), iov(d, n)};
    ok_ = s_.write(std::span<const iovec>(v, 2));
    head_.clear();
    written_ += static_cast<int64_t>(n);
    return ok_;
  }
  bool writeFile(int fd, int64_t offset, size_t n) override {
    // sendFile takes nothing but file bytes, so the head has to go out before it.
    if (!admit(n) || !flushHead()) return false;
    ok_ = s_.sendFile(fd, offset, n);
    written_ += static_cast<int64_t>(n);
    return ok_;
  }
  bool flushHead() {
    if (ok_ && !head_.empty()) ok_ = s_.write(head_.data(), head_.size());
    head_.clear();
    return ok_;
  }
  // A body that falls short is a failure too: after 8 of 10 announced bytes the client would take
  // the next answer's first 2 as the rest of this one.
  bool complete() const { return ok_ && written_ == length_; }

 private:
  // More than announced would corrupt the connection's framing.
  bool admit(size_t n) {
    // With length_ 10 and 8 bytes written, a write of 3 gives 11 > 10 and is refused whole. ok_
    // stays false, so a smaller write afterwards is refused too.
    if (written_ + static_cast<int64_t>(n) > length_) ok_ = false;
    return ok_;
  }

  Stream& s_;
  std::string head_;
  int64_t length_;
  int64_t written_ = 0;
  bool ok_ = true;
};

// A chunked body: small writes are gathered, large ones go out as their
// own chunk without a copy.
class ChunkedSink : public Sink {
 public:
  ChunkedSink(Stream& s, std::string head) : s_(s), head_(std::move(head)) {}

  bool write(const char* d, size_t n) override {
    if (!ok_) return false;
    // A chunk of size 0 marks the end of a chunked body, so an empty write must not produce one.
    if (n == 0) return true;
    // From 128 KiB on, data skips the buffer, but only while the buffer is empty; otherwise it
    // would overtake the bytes waiting there.
    if (buf_.empty() && n >= kChunkBuffer / 2) return chunk(d, n);
    buf_.append(d, n);
    return buf_.size() < kChunkBuffer || flushBuffer();
  }
  bool writeFile(int fd, int64_t offset, size_t n) override {
    if (!ok_) return false;
    bool readFailed = false;
    // Pieces of kChunkBuffer bytes come back through write() and, with an empty buffer, leave as
    // their own chunks.
    if (!writeFileInPieces(*this, fd, offset, n, kChunkBuffer, readFailed)) {
      // A failed read spoils the body though the stream still works. With ok_ false, finish()
      // fails even if the provider goes on to return true.
      if (readFailed) ok_ = false;
      return false;
    }
    return ok_;
  }
  bool flushBuffer() {
    if (!ok_ || buf_.empty()) return ok_;
    bool r = chunk(buf_.data(), buf_.size());
    buf_.clear();
    return r;
  }
  // The last chunk and the end of the body.
  bool finish() {
    if (!flushBuffer()) return false;
    static const char kEnd[] = "0\r\n\r\n";
    // sizeof counts the terminating NUL, which must not be sent.
    iovec v[2] = {iov(head_.data(), head_.size()), iov(kEnd, sizeof kEnd - 1)};
    ok_ = s_.write(std::span<const iovec>(v, 2));
    head_.clear();
    return ok_;
  }
  // A cut answer: the bytes written so far still go out, without the end.
  void flushPartial() {
    flushBuffer();
    if (ok_ && !head_.empty()) ok_ = s_.write(head_.data(), head_.size());
    head_.clear();
  }

 private:
  bool chunk(const char* d, size_t n) {
    // The size line is hexadecimal: 300 bytes are announced as "12c".
    std::string size = fmt::format("{:x}\r\n", n);
    iovec v[4] = {iov(head_.data(), head_.size()), iov(size.data(), size.size()), iov(d, n),
                  iov("\r\n", 2)};
    ok_ = s_.write(std::span<const iovec>(v, 4));
    head_.clear();
    return ok_;
  }

  Stream& s_;
  std::string head_;
  std::string buf_;
  bool ok_ = true;
};

// A raw answer's bytes, straight to the stream.
class RawSink : public Sink {
 public:
  explicit RawSink(Stream& s) : s_(s) {}
  bool write(const char* d, size_t n) override { return s_.write(d, n); }
  bool writeFile(int fd, int64_t offset, size_t n) override { return s_.sendFile(fd, offset, n); }

 private:
  Stream& s_;
};

}  // namespace

void Response::setHeader(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
}

// Dropping the provider matters, because writeResponse prefers a provider to content. The done
// callback, if set, stays.
void Response::setContent(std::string body, std::string type) {
  content = std::move(body);
  contentType = std::move(type);
  provider = nullptr;
  length = -1;
}

void Response::setProvider(int64_t len, std::string type, std::function<bool(Sink&)> p,
                           std::function<void(bool)> d) {
  length = len;
  contentType = std::move(type);
  provider = std::move(p);
  done = std::move(d);
}

void Response::setChunkedProvider(std::string type, std::function<bool(Sink&)> p,
                                  std::function<void(bool)> d) {
  setProvider(-1, std::move(type), std::move(p), std::move(d));
}

// The length of -1 set here is not read: writeResponse tests raw before it looks at the length.
void Response::setRawProvider(std::function<bool(Sink&)> p, std::function<void(bool)> d) {
  setProvider(-1, "", std::move(p), std::move(d));
  raw = true;
  if (status < 0) status = 0;  // an answer is made, though its status is not sent
}

// Catches what the provider throws, but not what r.done throws.
bool writeResponse(Stream& s, Response& r, bool keepAlive) {
  bool ok = false;
  auto produce = [&r](Sink& sink) {
    try {
      return r.provider(sink);
    } catch (...) {
      return false;  // a provider that throws cuts its answer like one that fails
    }
  };
  // Has to come first: a raw answer also has length -1 and would otherwise be sent chunked, with a
  // head of its own.
  if (r.raw && r.provider) {
    // Whatever the provider wrote leaves no framing to go on from.
    RawSink sink(s);
    ok = produce(sink);
    if (r.done) r.done(ok);
    return false;
  }
  if (!r.provider) {
    std::string head = makeHead(r, keepAlive, static_cast<int64_t>(r.content.size()));
    iovec v[2] = {iov(head.data(), head.size()), iov(r.content.data(), r.content.size())};
    ok = s.write(std::span<const iovec>(v, 2));
  } else if (r.length >= 0) {
    FixedSink sink(s, makeHead(r, keepAlive, r.length), r.length);
    bool produced = produce(sink);
    sink.flushHead();  // a cut or empty body still shows its head
    ok = produced && sink.complete();
  } else {
    ChunkedSink sink(s, makeHead(r, keepAlive, -1));
    if (produce(sink)) {
      // The end marker is sent only after a provider that succeeded. Without it the client can
      // tell that the body was cut.
      ok = sink.finish();
    } else {
      sink.flushPartial();
    }
  }
  if (r.done) r.done(ok);
  return ok;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      // A status not listed still gets a phrase: 299 gives "OK", 418 gives "Error".
      return status < 400 ? "OK" : "Error";
  }
}

// pread takes its own offset, so the position of fd is neither used nor moved. With n 600 KiB and
// piece 256 KiB the reads ask for 256, 256 and 88 KiB. When n is 0, nothing is read and the result
// is true.
bool writeFileInPieces(Sink& to, int fd, int64_t offset, size_t n, size_t piece, bool& readFailed) {
  std::string data(std::min(n, piece), '\0');
  while (n > 0) {
    ssize_t r = ::pread(fd, data.data(), std::min(n, data.size()), offset);
    if (r < 0 && errno == EINTR) continue;
    // A result of 0 means the file ends before n bytes, which counts as a failed read, since the
    // caller asked for exactly n.
    if (r <= 0) {
      readFailed = true;
      return false;
    }
    // A failed write leaves readFailed alone, which lets the caller tell the two causes apart.
    if (!to.write(data.data(), static_cast<size_t>(r))) return false;
    offset += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace devbridge::http
