/*
 * Makes tar and zstd bodies in strings and reads them back, joining the archive code's writers and
 * readers through sink and source callbacks. File data goes through TarWriter, and for the
 * compressed form on through ZstdEncoder, into a string. On the way back a string source feeds
 * ZstdDecoder, whose own source feeds TarReader. The callbacks hold references, so each output
 * string is declared before the writer that fills it, and the tar is closed before the encoder is
 * finished.
 */
#include "support/archive_data.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "archive/tar_writer.h"

namespace qvtest {

using qv::archive::TarReader;
using qv::archive::TarWriter;
using qv::archive::ZstdDecoder;
using qv::archive::ZstdEncoder;

qv::ByteSink stringSink(std::string& out) {
  return [&out](const char* d, size_t n) -> qv::Status {
    out.append(d, n);
    return {};
  };
}

qv::ByteSource stringSource(const std::string& s, size_t step) {
  // The lambda is not mutable, so it moves on through this pointer; copies of the source share one
  // position.
  auto pos = std::make_shared<size_t>(0);
  return [&s, pos, step](char* b, size_t n) -> qv::Result<size_t> {
    // With 1000 bytes left, step 777 and a larger buffer, the calls give 777, 223 and then 0.
    size_t k = std::min({n, step, s.size() - *pos});
    std::memcpy(b, s.data() + *pos, k);
    *pos += k;
    return k;
  };
}

std::string zstdOf(std::string_view data, qv::archive::ZstdSettings s, size_t step) {
  std::string out;
  ZstdEncoder enc(stringSink(out), s);
  // 10000 bytes with step 7777 go in as 7777 and 2223; empty data goes straight to finish(). A
  // step of 0 would never end.
  for (size_t i = 0; i < data.size(); i += step)
    EXPECT_TRUE(enc.write(data.data() + i, std::min(step, data.size() - i)));
  EXPECT_TRUE(enc.finish());
  return out;
}

qv::Result<std::string> unzstd(const std::string& z, size_t step) {
  ZstdDecoder dec(stringSource(z, step));
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = dec.read(buf, sizeof buf);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return out;
    out.append(buf, *r);
  }
}

namespace {

void writeTar(TarWriter& w, const std::vector<TarFile>& files) {
  for (const auto& f : files) {
    EXPECT_TRUE(w.begin({f.name, static_cast<int64_t>(f.data.size()), f.mtime})) << f.name;
    // 5 bytes go in as 2 and 3; a file of one byte makes the first write an empty one.
    const size_t half = f.data.size() / 2;
    EXPECT_TRUE(w.write(f.data.data(), half)) << f.name;
    EXPECT_TRUE(w.write(f.data.data() + half, f.data.size() - half)) << f.name;
  }
  EXPECT_TRUE(w.close());
}

}  // namespace

std::string tarOf(const std::vector<TarFile>& files) {
  std::string out;
  TarWriter w(stringSink(out));
  writeTar(w, files);
  return out;
}

std::string zstdTarOf(const std::vector<TarFile>& files, qv::archive::ZstdSettings s) {
  std::string out;
  ZstdEncoder enc(stringSink(out), s);
  TarWriter w(enc.asSink());
  writeTar(w, files);
  EXPECT_TRUE(enc.finish());
  return out;
}

qv::Result<std::vector<TarEntry>> readTar(qv::ByteSource src) {
  TarReader r(std::move(src));
  std::vector<TarEntry> out;
  for (;;) {
    auto h = r.next();
    if (!h) return std::unexpected(h.error());
    // A good result that holds no header marks the end of the archive.
    if (!*h) return out;
    TarEntry e{**h, {}};
    char buf[1000];
    for (;;) {
      auto n = r.read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      e.data.append(buf, *n);
    }
    out.push_back(std::move(e));
  }
}

qv::Result<std::vector<TarFile>> unZstdTar(const std::string& body) {
  ZstdDecoder dec(stringSource(body, body.size()));
  auto entries = readTar(dec.asSource());
  if (!entries) return std::unexpected(entries.error());
  // TarReader can stop before the decoder has reached the end of the frame, so damage there would
  // go unnoticed without one more read.
  char b[16];
  auto rest = dec.read(b, sizeof b);  // the frame's end and checksum
  if (!rest) return std::unexpected(rest.error());
  std::vector<TarFile> out;
  for (auto& e : *entries) out.push_back({e.h.name, std::move(e.data), e.h.mtime});
  return out;
}

}  // namespace qvtest
