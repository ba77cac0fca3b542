#pragma once
// Zstandard streams: an encoder that writes one frame into a sink while data
// is pushed into it, and a decoder that pulls compressed bytes from a source.
// Memory stays bounded by the library's stream buffers; nothing is held whole.
#include <cstddef>
#include <memory>

#include "core/bytes.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace qv::archive {

struct DecodeScratch;

// What the client's batch upload uses; the defaults are those settings.
// (Blocks of at most 64 KiB would need ZSTD_c_maxBlockSize, which libzstd
// 1.5.4 lacks, so the library's own block size is kept.)
struct ZstdSettings {
  int level = 1;         // the fastest regular level
  int workers = 2;       // compression threads; 0 compresses on the caller's thread
  int windowLog = 22;    // 4 MiB window, declared in the frame header
  bool checksum = true;  // content checksum at the end of the frame
};

class ZstdEncoder {
 public:
  explicit ZstdEncoder(ByteSink sink, ZstdSettings settings = {});
  ~ZstdEncoder();
  ZstdEncoder(const ZstdEncoder&) = delete;
  ZstdEncoder& operator=(const ZstdEncoder&) = delete;

  // Compresses n bytes; compressed output goes to the sink as it is ready.
  Status write(const char* data, size_t n);
  // Ends the frame (with its checksum) and hands every remaining byte to the
  // sink. Writing after finish is an error. No content size is declared.
  Status finish();
  // A sink that writes into this encoder; valid while the encoder lives.
  ByteSink asSink();

 private:
  Status pump(const char* data, size_t n, int mode);

  ByteSink sink_;
  ZSTD_CCtx_s* cctx_ = nullptr;
  std::unique_ptr<char[]> out_;
  size_t outSize_ = 0;
  bool finished_ = false;
  bool failed_ = false;
  Error setupError_;
  bool setupFailed_ = false;
};

class ZstdDecoder {
 public:
  explicit ZstdDecoder(ByteSource source);
  ~ZstdDecoder();
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  // Fills up to n bytes of decompressed data; 0 at the clean end of the
  // stream (one or more complete frames). A stream that ends inside a frame,
  // corrupted data and a wrong content checksum are errors.
  Result<size_t> read(char* buf, size_t n);
  // A source that reads from this decoder; valid while the decoder lives.
  ByteSource asSource();

 private:
  ByteSource source_;
  std::unique_ptr<DecodeScratch> scratch_;  // lent for the decoder's life
  ZSTD_DCtx_s* dctx_ = nullptr;             // scratch_'s
  char* in_ = nullptr;                      // scratch_'s
  size_t inSize_ = 0;
  size_t inPos_ = 0;
  size_t inLen_ = 0;
  bool sourceEnded_ = false;
  bool sawInput_ = false;
  bool frameOpen_ = false;  // bytes of a frame read, frame not yet complete
  bool done_ = false;
  std::unique_ptr<Error> error_;
};

}  // namespace qv::archive
