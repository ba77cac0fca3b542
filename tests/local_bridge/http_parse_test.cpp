// The local bridge's HTTP layer without sockets: request heads, body
// framing, and bodies read from a stream that hands out its bytes in pieces
// of various sizes, so that every boundary falls everywhere once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "devbridge/http/body.h"
#include "devbridge/http/request.h"

namespace {

using namespace devbridge::http;

// A stream over fixed bytes, `piece` bytes per read at most.
class ScriptStream : public Stream {
 public:
  // The base class gets -1 where a socket's descriptor would go, as reads and writes are answered
  // from memory. `piece` must be above zero: a read of no bytes means the end of the stream.
  ScriptStream(std::string data, size_t piece)
      : Stream(-1), data_(std::move(data)), piece_(piece) {}
  ssize_t read(char* buf, size_t n) override {
    // The smallest of what is asked, the piece size and what is left: "abcdef" in pieces of 2
    // gives 2, 2, 2 and from then on 0. pos_ never passes the data's size, so the subtraction
    // cannot wrap.
    size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    // Empty reads at the end count too, which matters to a test that puts a limit on the number.
    ++reads;
    return static_cast<ssize_t>(k);
  }
  bool write(std::span<const iovec> bufs) override {
    for (const auto& v : bufs) written.append(static_cast<const char*>(v.iov_base), v.iov_len);
    return true;
  }
  using Stream::write;
  bool sendFile(int, int64_t, size_t) override { return false; }
  void finishWrites() override {}

  std::string written;
  int reads = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t piece_;
};

TEST(DevbridgeHttpHead, ParsesRequestLinePathQueryAndFields) {
  std::string head =
      "PUT /api/upload/u%201/part/3?box=in&path=a%2Fb+c.txt&flag&=x HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "content-length:  12 \r\n"
      "X-Empty:\r\n"
      "\r\n";
  // The result is the offset just past the empty line, which is also where the body's first byte
  // lies.
  ASSERT_EQ(headEnd(head + "body"), head.size());
  auto r = parseHead(head);
  ASSERT_TRUE(r) << r.error().reason;
  EXPECT_EQ(r->method, "PUT");
  // The path comes decoded but the query stays raw, because a decoded & or = could no longer be
  // told from a separator. param() decodes the one value it returns: "%2F" becomes a slash and "+"
  // a space.
  EXPECT_EQ(r->path, "/api/upload/u 1/part/3");
  EXPECT_EQ(r->query, "box=in&path=a%2Fb+c.txt&flag&=x");
  EXPECT_EQ(r->param("path"), "a/b c.txt");
  // A name without "=" is present with an empty value, so presence has to be asked for separately
  // from the value.
  EXPECT_TRUE(r->hasParam("flag"));
  EXPECT_EQ(r->param("flag"), "");
  EXPECT_FALSE(r->hasParam("nope"));
  // Field names match in any case, and the blanks around a value are dropped: "  12 " is read as
  // "12".
  EXPECT_EQ(r->header("Content-Length"), "12");
  EXPECT_TRUE(r->hasHeader("x-empty"));
  EXPECT_EQ(r->header("X-Empty"), "");
  EXPECT_EQ(r->minorVersion, 1);
  // Percent escapes that are not escapes stay as they are; %00 decodes.
  EXPECT_EQ(urlDecode("a%zz%4", false), "a%zz%4");
  // The length 4 is given because a plain literal would end at the NUL. The second argument says
  // whether "+" means a space: it stays a plus here and turns into a space in the next check.
  EXPECT_EQ(urlDecode("a%00b+", false), std::string("a\0b+", 4));
  EXPECT_EQ(urlDecode("a+b", true), "a b");
}

TEST(DevbridgeHttpHead, HeadEndFindsTheEmptyLineOnly) {
  // The last line end here only closes the field; an empty line must still follow. In the next
  // check a lone CR is not enough either, as its LF may still be on the way.
  EXPECT_EQ(headEnd("GET / HTTP/1.1\r\nA: b\r\n"), std::string_view::npos);
  EXPECT_EQ(headEnd("GET / HTTP/1.1\r\nA: b\r\n\r"), std::string_view::npos);
  EXPECT_EQ(headEnd("GET / HTTP/1.1\nA: b\n\nxyz"), 21u);
  EXPECT_EQ(headEnd("GET / HTTP/1.1\r\n\r\n"), 18u);
}

TEST(DevbridgeHttpHead, RefusedHeads) {
  std::string many = "GET / HTTP/1.1\r\n";
  // Numbers 0 to 100 make 101 fields, one too many. The "100 fields" case cuts this text at
  // "X-100", which leaves X-0 to X-99, so the two cases sit on either side of the limit.
  for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  // One single field of 71680 bytes, so that the size of the head refuses it and not the number of
  // fields.
  std::string big = "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  struct Case {
    const char* name;
    // A std::string, because the case with a NUL must keep the bytes behind it. Its length is
    // given by hand: 16 for the request line, 6 for the field and 4 for the two line ends make 26.
    std::string head;
    int status;  // 0: accepted
  } cases[] = {
      {"plain GET", "GET /api/share HTTP/1.1\r\n\r\n", 0},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", 0},
      {"bare LF", "GET / HTTP/1.1\nA: b\n\n", 0},
      {"stray CRLF before the request line", "\r\nGET / HTTP/1.1\r\n\r\n", 0},
      {"100 fields", many.substr(0, many.rfind("X-100")) + "\r\n", 0},
      {"101 fields", many + "\r\n", 431},
      {"head over 64 KiB", big, 431},
      {"no version", "GET /\r\n\r\n", 400},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"extra word", "GET / HTTP/1.1 x\r\n\r\n", 400},
      {"absolute target", "GET http://h/ HTTP/1.1\r\n\r\n", 400},
      {"control byte in target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400},
      {"bad method", "G(T / HTTP/1.1\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 505},
      {"not HTTP", "GET / FTP/1.1\r\n\r\n", 400},
      {"folded field", "GET / HTTP/1.1\r\nA: b\r\n  c\r\n\r\n", 400},
      {"no colon", "GET / HTTP/1.1\r\nAb\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nA : b\r\n\r\n", 400},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 26), 400},
      {"only empty lines", "\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto r = parseHead(c.head);
    if (c.status == 0) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().reason;
    } else {
      // ASSERT rather than EXPECT: the lines below ask for the error, which an accepted head does
      // not have.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().status, c.status) << c.name << ": " << r.error().reason;
      EXPECT_FALSE(r.error().reason.empty()) << c.name;
    }
  }
}

// Framing is judged in a second step, after the head has parsed. Even the refused cases are
// well-formed heads, so parseHead() must accept them and framing() must give the error.
TEST(DevbridgeHttpHead, BodyFraming) {
  using K = Framing::Kind;
  struct Case {
    const char* name;
    const char* fields;  // after "POST / HTTP/1.1\r\n" (or 1.0 when http10)
    bool http10;
    int status;  // 0: accepted
    // From here on the fields are compared for accepted cases only; in refused ones they are
    // fillers. A length of 0 is expected to come out as Kind::none, and chunked bodies carry
    // length 0 as theirs is not known beforehand.
    K kind;
    int64_t length;
    // True only when HTTP/1.1 asks for it and a body is to come: without a body there is nothing
    // to hold back.
    bool expect;
    bool keepAlive;
  } cases[] = {
      {"no body", "", false, 0, K::none, 0, false, true},
      {"length", "Content-Length: 10\r\n", false, 0, K::length, 10, false, true},
      {"length 0", "Content-Length: 0\r\n", false, 0, K::none, 0, false, true},
      {"same length twice", "Content-Length: 5\r\nContent-Length: 5\r\n", false, 0, K::length, 5,
       false, true},
      {"chunked", "Transfer-Encoding: chunked\r\n", false, 0, K::chunked, 0, false, true},
      {"chunked any case", "transfer-encoding: Chunked\r\n", false, 0, K::chunked, 0, false, true},
      {"expect with a body", "Content-Length: 9\r\nExpect: 100-continue\r\n", false, 0, K::length,
       9, true, true},
      {"expect without a body", "Expect: 100-continue\r\n", false, 0, K::none, 0, false, true},
      {"close", "Connection: close\r\n", false, 0, K::none, 0, false, false},
      {"close among options", "Connection: TE, Close\r\n", false, 0, K::none, 0, false, false},
      {"HTTP/1.0 default", "", true, 0, K::none, 0, false, false},
      {"HTTP/1.0 keep-alive", "Connection: keep-alive\r\n", true, 0, K::none, 0, false, true},
      {"HTTP/1.0 ignores expect", "Content-Length: 3\r\nExpect: 100-continue\r\n", true, 0,
       K::length, 3, false, false},
      {"conflicting lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", false, 400, K::none, 0,
       false, false},
      {"negative length", "Content-Length: -1\r\n", false, 400, K::none, 0, false, false},
      {"length with junk", "Content-Length: 12abc\r\n", false, 400, K::none, 0, false, false},
      {"length overflow", "Content-Length: 99999999999999999999\r\n", false, 400, K::none, 0, false,
       false},
      {"empty length", "Content-Length:\r\n", false, 400, K::none, 0, false, false},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n", false, 400,
       K::none, 0, false, false},
      {"gzip", "Transfer-Encoding: gzip\r\n", false, 501, K::none, 0, false, false},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", false, 501, K::none, 0, false,
       false},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false, 501,
       K::none, 0, false, false},
      {"chunked in HTTP/1.0", "Transfer-Encoding: chunked\r\n", true, 400, K::none, 0, false,
       false},
  };
  for (const auto& c : cases) {
    std::string head =
        std::string("POST / HTTP/1.") + (c.http10 ? "0" : "1") + "\r\n" + c.fields + "\r\n";
    auto r = parseHead(head);
    ASSERT_TRUE(r) << c.name;
    auto f = framing(*r);
    if (c.status != 0) {
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error().status, c.status) << c.name;
      continue;
    }
    ASSERT_TRUE(f) << c.name << ": " << f.error().reason;
    EXPECT_EQ(f->kind, c.kind) << c.name;
    EXPECT_EQ(f->length, c.length) << c.name;
    EXPECT_EQ(f->expectContinue, c.expect) << c.name;
    EXPECT_EQ(f->keepAlive, c.keepAlive) << c.name;
  }
}

// One body on the wire and what must come of it. The text after the body belongs to the next
// request, so reading too far shows up in `rest`.
struct BodyCase {
  const char* name;
  bool chunked;
  int64_t length;    // when !chunked
  std::string wire;  // body bytes, then what follows on the connection
  std::string body;  // expected; unused on error
  bool error;
  std::string rest;  // left in the buffer for the next request
};

// Reads the whole body in reads of `want` bytes.
qv::Result<std::string> readAll(Body& b, size_t want) {
  // A read of 0 bytes is the regular end of the body. If a read fails, what was gathered before is
  // dropped and only the error is returned.
  std::string out;
  std::vector<char> buf(want);
  for (;;) {
    auto n = b.read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(DevbridgeHttpBody, LengthAndChunkedBodiesAtEveryBoundary) {
  std::string big(100000, '\0');
  // The factor 13 is odd, so all 256 byte values occur, CR and LF among them. A reader that looked
  // for line ends inside chunk data, instead of counting bytes, would fail here.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 7);
  std::string bigChunked;
  for (size_t off = 0; off < big.size(); off += 30000) {
    std::string part = big.substr(off, 30000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    bigChunked += size + part + "\r\n";
  }
  bigChunked += "0\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  // In the error cases the end of the stream before the end of the body is a failure, not a short
  // body. The size beyond 60 bits is 2^64, which cut to 64 bits would be 0 and pass for the last
  // chunk. In "abcd" with size 3, the "d" stands where the line end must be.
  BodyCase cases[] = {
      {"length", false, 11, "hello world" + next, "hello world", false, next},
      {"large length", false, 100000, big + next, big, false, next},
      {"chunked", true, 0, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n" + next, "hello world", false,
       next},
      {"large chunks", true, 0, bigChunked + next, big, false, next},
      {"chunk extensions", true, 0,
       "5;name=value\r\nhello\r\n6 ; q=\"a;b\"\r\n world\r\n0;last\r\n\r\n" + next, "hello world",
       false, next},
      {"upper-case hex, leading zeros", true, 0, "000A\r\n0123456789\r\n0\r\n\r\n" + next,
       "0123456789", false, next},
      {"trailers", true, 0, "3\r\nabc\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n" + next, "abc", false, next},
      {"bare LF", true, 0, "3\nabc\n0\n\n" + next, "abc", false, next},
      {"empty chunked body", true, 0, "0\r\n\r\n" + next, "", false, next},
      {"size not hex", true, 0, "zz\r\nabc\r\n0\r\n\r\n", "", true, ""},
      {"junk after the size", true, 0, "3x\r\nabc\r\n0\r\n\r\n", "", true, ""},
      {"empty size line", true, 0, "\r\nabc\r\n0\r\n\r\n", "", true, ""},
      {"size line too long", true, 0, "3;" + std::string(5000, 'e') + "\r\nabc\r\n0\r\n\r\n", "",
       true, ""},
      {"size beyond 60 bits", true, 0, "10000000000000000\r\nabc\r\n", "", true, ""},
      {"data longer than its size", true, 0, "3\r\nabcd\r\n0\r\n\r\n", "", true, ""},
      {"chunked cut off", true, 0, "5\r\nhel", "", true, ""},
      {"chunked without its end", true, 0, "3\r\nabc\r\n", "", true, ""},
      {"length cut off", false, 10, "abc", "", true, ""},
  };
  for (const auto& c : cases) {
    // Pieces of 1 put a boundary between every two bytes, even inside a CRLF or a size. Reads of 3
    // split the chunks, while reads of 64 KiB ask for more than one holds.
    for (size_t piece : {size_t(1), size_t(7), size_t(4096), size_t(1) << 20}) {
      for (size_t want : {size_t(3), size_t(64 * 1024)}) {
        std::string label = std::string(c.name) + " piece " + std::to_string(piece) + " read " +
                            std::to_string(want);
        ScriptStream s(c.wire, piece);
        Input in(s, 64 * 1024);
        Framing f;
        f.kind = c.chunked ? Framing::Kind::chunked : Framing::Kind::length;
        f.length = c.length;
        Body b(in, f, nullptr);
        auto got = readAll(b, want);
        if (c.error) {
          EXPECT_FALSE(got) << label;
          EXPECT_TRUE(b.broken()) << label;
          // The null buffer is deliberate: the read must fail before it touches any memory.
          EXPECT_FALSE(b.read(nullptr, 1)) << label << ": a broken body stays broken";
          continue;
        }
        ASSERT_TRUE(got) << label << ": " << got.error().message();
        // Compared inside EXPECT_TRUE so that a failure prints a byte count and not 100000 bytes
        // of binary data.
        EXPECT_TRUE(*got == c.body) << label << ": " << got->size() << " bytes";
        EXPECT_TRUE(b.finished()) << label;
        // Only the body's own bytes count, not size lines or trailers: "hello world" in two chunks
        // is 11.
        EXPECT_EQ(b.received(), static_cast<int64_t>(c.body.size())) << label;
        // Whatever the body did not use is still there for the next head.
        std::string rest(in.buffered());
        // Input may have read ahead, so the rest can be split in two. The buffered bytes came off
        // the stream first and must stand before those still unread.
        std::vector<char> more(64 * 1024);
        for (ssize_t r; (r = s.read(more.data(), more.size())) > 0;) rest.append(more.data(), r);
        EXPECT_EQ(rest, c.rest) << label;
      }
    }
  }
}

TEST(DevbridgeHttpBody, LargeReadsGoStraightToTheCaller) {
  std::string data(4 << 20, 'x');
  // The stream can fill a whole 1 MiB read at once, so more calls than that can only come from the
  // reading side.
  ScriptStream s(data, 1 << 20);
  Input in(s, 64 * 1024);
  Framing f;
  f.kind = Framing::Kind::length;
  f.length = static_cast<int64_t>(data.size());
  Body b(in, f, nullptr);
  auto got = readAll(b, 1 << 20);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), data.size());
  // One stream read per megabyte, not one per buffer's worth.
  EXPECT_LE(s.reads, 5);
}

TEST(DevbridgeHttpBody, ContinueIsSentOnceAtTheFirstRead) {
  ScriptStream s("abcdef", 2);
  Input in(s, 1024);
  Framing f;
  f.kind = Framing::Kind::length;
  f.length = 6;
  f.expectContinue = true;
  int sent = 0;
  // The callback stands for sending "100 Continue": it counts its calls and reports success.
  Body b(in, f, [&] { return ++sent > 0; });
  EXPECT_TRUE(b.continueOwed());
  EXPECT_EQ(sent, 0) << "nothing before the handler reads";
  char buf[4];
  ASSERT_TRUE(b.read(buf, sizeof buf));
  EXPECT_EQ(sent, 1);
  EXPECT_FALSE(b.continueOwed());
  // Skipping the rest reaches the end within the limit, hence true. Skipped bytes count as
  // received, which makes 6 in the next check but one.
  EXPECT_TRUE(b.skip(100));
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(b.received(), 6);

  // A failed "100 Continue" fails the read and breaks the body.
  ScriptStream s2("abc", 3);
  Input in2(s2, 1024);
  f.length = 3;
  Body b2(in2, f, [] { return false; });
  // The stream has all three bytes ready, so only the failed callback can make this read fail.
  EXPECT_FALSE(b2.read(buf, sizeof buf));
  EXPECT_TRUE(b2.broken());
}

TEST(DevbridgeHttpBody, SkipStopsAtItsLimit) {
  ScriptStream s(std::string(100000, 'z'), 4096);
  Input in(s, 64 * 1024);
  Framing f;
  f.kind = Framing::Kind::length;
  f.length = 100000;
  Body b(in, f, nullptr);
  EXPECT_EQ(b.remaining(), 100000);
  // The limit is passed before skip() gives up, so more than 10000 bytes are gone. At 4096 bytes a
  // read that takes at least three reads, or 12288 bytes from the stream.
  EXPECT_FALSE(b.skip(10000));
  EXPECT_FALSE(b.finished());
  EXPECT_GT(b.received(), 10000);
  EXPECT_LT(b.received(), 100000);
  // Stopping at the limit does not break the body: a later skip goes on from there to the end.
  EXPECT_TRUE(b.skip(1 << 20));
  EXPECT_EQ(b.remaining(), 0);
}

}  // namespace
