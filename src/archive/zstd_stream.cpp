#include "archive/zstd_stream.h"

#include <zstd.h>

#include <vector>

#include <fmt/format.h>

#include "core/mutex.h"

namespace qv::archive {

namespace {
Error zstdError(const char* what, size_t code) {
  return Error(fmt::format("zstd: {}: {}", what, ZSTD_getErrorName(code)));
}
}  // namespace

// ---------------------------------------------------------------- encoder

ZstdEncoder::ZstdEncoder(ByteSink sink, ZstdSettings s) : sink_(std::move(sink)) {
  cctx_ = ZSTD_createCCtx();
  outSize_ = ZSTD_CStreamOutSize();
  out_ = std::make_unique<char[]>(outSize_);
  if (cctx_ == nullptr) {
    setupFailed_ = true;
    setupError_ = Error("zstd: cannot create a compression context");
    return;
  }
  auto set = [&](ZSTD_cParameter p, int v, bool optional) {
    size_t r = ZSTD_CCtx_setParameter(cctx_, p, v);
    if (ZSTD_isError(r) && !optional && !setupFailed_) {
      setupFailed_ = true;
      setupError_ = zstdError("setting a parameter", r);
    }
  };
  set(ZSTD_c_compressionLevel, s.level, false);
  set(ZSTD_c_windowLog, s.windowLog, false);
  set(ZSTD_c_checksumFlag, s.checksum ? 1 : 0, false);
  set(ZSTD_c_contentSizeFlag, 0, false);
  // A library built without threads refuses workers; it then compresses on
  // the caller's thread, which changes speed and nothing else.
  if (s.workers > 0) set(ZSTD_c_nbWorkers, s.workers, true);
}

ZstdEncoder::~ZstdEncoder() {
  ZSTD_freeCCtx(cctx_);
}

Status ZstdEncoder::pump(const char* data, size_t n, int mode) {
  ZSTD_inBuffer in{data, n, 0};
  for (;;) {
    ZSTD_outBuffer out{out_.get(), outSize_, 0};
    size_t r = ZSTD_compressStream2(cctx_, &out, &in, static_cast<ZSTD_EndDirective>(mode));
    if (ZSTD_isError(r)) {
      failed_ = true;
      return std::unexpected(zstdError("compressing", r));
    }
    if (out.pos > 0) {
      if (auto st = sink_(out_.get(), out.pos); !st) {
        failed_ = true;
        return st;
      }
    }
    if (mode == ZSTD_e_continue) {
      if (in.pos == in.size) return {};
    } else if (r == 0) {
      return {};
    }
  }
}

Status ZstdEncoder::write(const char* data, size_t n) {
  if (setupFailed_) return std::unexpected(setupError_);
  if (finished_) return err("zstd: write after the end of the frame");
  if (failed_) return err("zstd: write after an error");
  if (n == 0) return {};
  return pump(data, n, ZSTD_e_continue);
}

Status ZstdEncoder::finish() {
  if (setupFailed_) return std::unexpected(setupError_);
  if (finished_) return {};
  if (failed_) return err("zstd: finish after an error");
  finished_ = true;
  return pump(nullptr, 0, ZSTD_e_end);
}

ByteSink ZstdEncoder::asSink() {
  return [this](const char* d, size_t n) { return write(d, n); };
}

// ---------------------------------------------------------------- decoder

// A decompression context and its input buffer, kept from one decoder for
// the next: a fresh context allocates its window (4 MiB for our frames) and
// pays a page fault for every page of it, once per batch of a pull.
struct DecodeScratch {
  ZSTD_DCtx_s* dctx = ZSTD_createDCtx();
  size_t inSize = ZSTD_DStreamInSize();
  std::unique_ptr<char[]> in = std::make_unique<char[]>(inSize);
  ~DecodeScratch() { ZSTD_freeDCtx(dctx); }
};

namespace {

// A context that a hostile frame made grow (a window of up to 128 MiB) is
// not kept: it would hold that memory for the rest of the run.
constexpr size_t kKeepAtMost = 16 << 20;

class DecodePool {
 public:
  std::unique_ptr<DecodeScratch> take() {
    {
      MutexLock lk(mu_);
      if (!free_.empty()) {
        std::unique_ptr<DecodeScratch> s = std::move(free_.back());
        free_.pop_back();
        return s;
      }
    }
    return std::make_unique<DecodeScratch>();
  }
  void put(std::unique_ptr<DecodeScratch> s) {
    if (s->dctx == nullptr || ZSTD_sizeof_DCtx(s->dctx) > kKeepAtMost) return;
    MutexLock lk(mu_);
    free_.push_back(std::move(s));
  }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<DecodeScratch>> free_ GUARDED_BY(mu_);
};

DecodePool& decodePool() {
  static DecodePool pool;
  return pool;
}

}  // namespace

ZstdDecoder::ZstdDecoder(ByteSource source)
    : source_(std::move(source)), scratch_(decodePool().take()) {
  dctx_ = scratch_->dctx;
  inSize_ = scratch_->inSize;
  in_ = scratch_->in.get();
  if (dctx_ == nullptr) {
    error_ = std::make_unique<Error>("zstd: cannot create a decompression context");
    return;
  }
  // Whatever the context's last stream left (an error, a frame cut short)
  // goes; its parameters and buffers stay.
  ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
}

ZstdDecoder::~ZstdDecoder() {
  decodePool().put(std::move(scratch_));
}

Result<size_t> ZstdDecoder::read(char* buf, size_t n) {
  if (error_) return std::unexpected(*error_);
  if (done_ || n == 0) return 0;
  auto fail = [&](Error e) -> Result<size_t> {
    error_ = std::make_unique<Error>(e);
    return std::unexpected(std::move(e));
  };
  for (;;) {
    if (inPos_ == inLen_ && !sourceEnded_) {
      auto r = source_(in_, inSize_);
      if (!r) return fail(r.error());
      inPos_ = 0;
      inLen_ = *r;
      if (*r == 0) {
        sourceEnded_ = true;
      } else {
        sawInput_ = true;
      }
    }
    bool noInput = inPos_ == inLen_ && sourceEnded_;
    if (noInput && !frameOpen_) {
      if (!sawInput_) return fail(Error("zstd: empty stream"));
      done_ = true;
      return 0;
    }
    ZSTD_inBuffer in{in_, inLen_, inPos_};
    ZSTD_outBuffer out{buf, n, 0};
    size_t r = ZSTD_decompressStream(dctx_, &out, &in);
    inPos_ = in.pos;
    if (ZSTD_isError(r)) return fail(zstdError("decompressing", r));
    frameOpen_ = r != 0;
    if (out.pos > 0) return out.pos;
    if (noInput && frameOpen_) {
      return fail(Error("zstd: the stream ended inside a frame (truncated)"));
    }
  }
}

ByteSource ZstdDecoder::asSource() {
  return [this](char* b, size_t n) { return read(b, n); };
}

}  // namespace qv::archive
