/*
 * Feeds one connection's bytes to the reader of a request body. Input keeps its unread bytes
 * between begin_ and end_ of a fixed buffer and goes to the stream when they run out. Body::read
 * counts down left_, which covers the whole body or the current chunk; when it is zero in a
 * chunked body, nextChunk() takes the next size line through line(). Stream and coding errors go
 * through fail(), after which the body stays broken.
 */
#include "devbridge/http/body.h"

#include <algorithm>
#include <cstring>

namespace devbridge::http {

namespace {

// Reads this large or larger skip the buffer.
constexpr size_t kDirect = 16 * 1024;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Input::Input(Stream& s, size_t capacity) : s_(s), buf_(capacity) {}

// Moves the unread bytes to the front first, so that the free space is one piece at the end: with
// begin_ 10 and end_ 30, 20 bytes move to offset 0. Views from buffered() or line() do not survive
// this.
ssize_t Input::fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) return -1;
  ssize_t r = s_.read(buf_.data() + end_, buf_.size() - end_);
  if (r > 0) end_ += static_cast<size_t>(r);
  return r;
}

ssize_t Input::read(char* dst, size_t n) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // The buffer is empty here, so a direct read cannot overtake older bytes.
    if (n >= kDirect) return s_.read(dst, n);
    ssize_t r = fill();
    if (r <= 0) return r;
  }
  size_t k = std::min(n, end_ - begin_);
  std::memcpy(dst, buf_.data() + begin_, k);
  begin_ += k;
  return static_cast<ssize_t>(k);
}

Body::Body(Input& in, Framing f, std::function<bool()> sendContinue, BodyLimits limits)
    : in_(in), f_(f), sendContinue_(std::move(sendContinue)), limits_(limits) {
  continueOwed_ = f.expectContinue;
  switch (f.kind) {
    case Framing::Kind::none:
      done_ = true;
      continueOwed_ = false;
      break;
    case Framing::Kind::length:
      // framing() turns a Content-Length of 0 into Kind::none, so left_ starts above zero.
      left_ = f.length;
      break;
    case Framing::Kind::chunked:
      break;
  }
}

int64_t Body::remaining() const {
  if (done_) return 0;
  return f_.kind == Framing::Kind::length ? left_ : -1;
}

qv::Status Body::fail(std::string why) {
  broken_ = true;
  error_ = std::move(why);
  return qv::err(error_);
}

// The view points into the buffer: consume() only moves begin_, so the text lasts until the next
// fill(). max bounds the bytes before the LF, a CR included.
qv::Result<std::string_view> Body::line(size_t max) {
  for (;;) {
    std::string_view b = in_.buffered();
    size_t nl = b.find('\n');
    if (nl != std::string_view::npos) {
      if (nl > max) break;
      std::string_view l = b.substr(0, nl);
      in_.consume(nl + 1);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      return l;
    }
    if (b.size() > max) break;
    if (in_.fill() <= 0) return std::unexpected(fail("the request body broke off").error());
  }
  return std::unexpected(fail("chunk-size line too long").error());
}

// Reads up to the next chunk's data: the CRLF ending the last chunk, the
// size line, and at the last chunk the trailer section.
qv::Status Body::nextChunk() {
  // Left over from the previous chunk: its data was handed out without waiting for the CRLF behind
  // it.
  if (chunkEnd_) {
    auto l = line(limits_.maxLine);
    if (!l) return std::unexpected(l.error());
    if (!l->empty()) return fail("chunk data longer than its size");
    chunkEnd_ = false;
  }
  auto l = line(limits_.maxLine);
  if (!l) return std::unexpected(l.error());
  std::string_view s = *l;
  int64_t size = 0;
  size_t digits = 0;
  for (; digits < s.size() && hexDigit(s[digits]) >= 0; ++digits) {
    // Fifteen hex digits are 60 bits and fit int64_t; a sixteenth is refused before it is added,
    // leading zeros counting too. "1a;x=1" gives 1 * 16 + 10 = 26.
    if (digits == 15) return fail("chunk size too large");
    size = size * 16 + hexDigit(s[digits]);
  }
  if (digits == 0) return fail("malformed chunk size");
  std::string_view rest = s.substr(digits);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() != ';') return fail("malformed chunk size");
  // Chunk extensions (";name=value") carry nothing this server uses.
  if (size > 0) {
    left_ = size;
    return {};
  }
  // Trailer lines are dropped; only their total length is kept, to bound it.
  size_t trailers = 0;
  for (;;) {
    auto t = line(limits_.maxLine);
    if (!t) return std::unexpected(t.error());
    if (t->empty()) break;
    trailers += t->size();
    if (trailers > limits_.maxTrailers) return fail("trailer section too large");
  }
  done_ = true;
  return {};
}

qv::Result<size_t> Body::read(char* buf, size_t n) {
  if (broken_) return qv::err(error_);
  if (done_ || n == 0) return 0;
  if (continueOwed_) {
    // Cleared before the call, so the callback runs at most once.
    continueOwed_ = false;
    if (!sendContinue_ || !sendContinue_())
      return std::unexpected(fail("cannot answer 100 Continue").error());
  }
  if (f_.kind == Framing::Kind::chunked && left_ == 0) {
    if (auto st = nextChunk(); !st) return std::unexpected(st.error());
    if (done_) return 0;
  }
  // Bounded by left_, so one call stays within the current chunk; a count below n is normal.
  ssize_t r = in_.read(buf, static_cast<size_t>(std::min<int64_t>(left_, n)));
  if (r <= 0) return std::unexpected(fail("the request body broke off").error());
  left_ -= r;
  received_ += r;
  if (left_ == 0) {
    if (f_.kind == Framing::Kind::length)
      done_ = true;
    else
      chunkEnd_ = true;
  }
  return static_cast<size_t>(r);
}

bool Body::skip(int64_t limit) {
  char buf[16 * 1024];
  int64_t dropped = 0;
  // With <=, a chunked body of exactly limit bytes still gets the read that finds its last chunk.
  // An owed "100 Continue" is sent by the first read here.
  while (!done_ && !broken_ && dropped <= limit) {
    auto r = read(buf, sizeof buf);
    if (!r) return false;
    dropped += static_cast<int64_t>(*r);
  }
  return done_;
}

}  // namespace devbridge::http
