#include "devbridge/http/gzip.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>
#include <string>

#include "devbridge/http/field_text.h"

namespace devbridge::http {

namespace {

// Fast, as front ends compress by default: JSON shrinks several times even
// at level 1, and the answer is made while the client waits.
constexpr int kLevel = 1;
constexpr int kGzipWindow = 15 + 16;  // 15-bit window, gzip header and trailer
// Below this a known-length body goes as it is: the header and trailer
// would eat what compression saves.
constexpr int64_t kMinLength = 256;
constexpr size_t kOutBuffer = 64 * 1024;

// "q=0", "q=0.0", "q=0.000": the coding is refused.
bool refusedByQ(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    auto p = trimOws(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    auto v = trimOws(p.substr(2));
    if (v.empty() || v[0] != '0') return false;
    for (char c : v.substr(1))
      if (c != '.' && c != '0') return false;
    return true;
  }
  return false;
}

bool isJson(std::string_view type) {
  auto semi = type.find(';');
  auto t = trimOws(type.substr(0, semi));
  if (iequals(t, "application/json") || iequals(t, "application/x-ndjson")) return true;
  return t.size() > 5 && iequals(t.substr(t.size() - 5), "+json");
}

bool hasField(const Response& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (iequals(h.name, name)) return true;
  return false;
}

struct Deflater {
  z_stream z{};
  bool ready = false;
  Deflater() {
    ready = deflateInit2(&z, kLevel, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

// Compresses what a provider writes and hands the coded bytes to the
// connection's sink in pieces of up to kOutBuffer.
class GzipSink : public Sink {
 public:
  explicit GzipSink(Sink& out) : out_(out), buf_(kOutBuffer, '\0') { ok_ = d_.ready; }

  bool write(const char* d, size_t n) override {
    taken_ += static_cast<int64_t>(n);
    return run(d, n, Z_NO_FLUSH);
  }
  bool writeFile(int fd, int64_t offset, size_t n) override {
    if (!ok_) return false;
    bool readFailed = false;
    if (!writeFileInPieces(*this, fd, offset, n, 256 * 1024, readFailed)) {
      if (readFailed) ok_ = false;
      return false;
    }
    return ok_;
  }
  // The end of the coded stream (its trailer carries the CRC and length).
  bool finish() { return run(nullptr, 0, Z_FINISH); }
  // A cut answer: what was written so far still reaches the client.
  void flushPartial() { run(nullptr, 0, Z_SYNC_FLUSH); }
  int64_t taken() const { return taken_; }

 private:
  bool run(const char* d, size_t n, int flush) {
    if (!ok_) return false;
    z_stream& z = d_.z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d));
    z.avail_in = static_cast<uInt>(n);
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(buf_.data());
      z.avail_out = static_cast<uInt>(buf_.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return ok_ = false;
      size_t have = buf_.size() - z.avail_out;
      if (have > 0 && !out_.write(buf_.data(), have)) return ok_ = false;
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) break;
    }
    return true;
  }

  Sink& out_;
  Deflater d_;
  std::string buf_;
  int64_t taken_ = 0;
  bool ok_ = true;
};

bool gzipWhole(const std::string& in, std::string& out) {
  Deflater d;
  if (!d.ready) return false;
  out.resize(deflateBound(&d.z, static_cast<uLong>(in.size())));
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  d.z.avail_in = static_cast<uInt>(in.size());
  d.z.next_out = reinterpret_cast<Bytef*>(out.data());
  d.z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&d.z, Z_FINISH) != Z_STREAM_END) return false;
  out.resize(d.z.total_out);
  return true;
}

}  // namespace

bool acceptsGzip(std::string_view v) {
  bool yes = false;
  eachElement(v, [&](std::string_view item) {
    size_t semi = item.find(';');
    auto coding = trimOws(item.substr(0, semi));
    auto params = semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1);
    if ((iequals(coding, "gzip") || iequals(coding, "x-gzip") || coding == "*") &&
        !refusedByQ(params))
      yes = true;
  });
  return yes;
}

void gzipAnswer(const Request& req, Response& r) {
  if (r.raw || r.abort || r.status < 200 || r.status == 204 || r.status == 304) return;
  if (req.method == "HEAD" || !isJson(r.contentType) || hasField(r, "Content-Encoding")) return;
  if (!acceptsGzip(req.header("Accept-Encoding"))) return;
  if (!r.provider) {
    if (static_cast<int64_t>(r.content.size()) < kMinLength) return;
    std::string coded;
    if (!gzipWhole(r.content, coded)) return;
    r.content = std::move(coded);
  } else {
    if (r.length >= 0 && r.length < kMinLength) return;
    auto inner = std::move(r.provider);
    int64_t length = r.length;
    auto done = std::move(r.done);
    // The coded length is unknown until the end: the answer goes chunked.
    r.setChunkedProvider(
        r.contentType,
        [inner = std::move(inner), length](Sink& out) {
          GzipSink g(out);
          if (!inner(g) || (length >= 0 && g.taken() != length)) {
            g.flushPartial();
            return false;
          }
          return g.finish();
        },
        std::move(done));
  }
  r.setHeader("Content-Encoding", "gzip");
  r.setHeader("Vary", "Accept-Encoding");
}

}  // namespace devbridge::http
