/*
 * Frames file data as a tar stream and pushes it to a sink in gathered pieces. begin() closes off
 * the previous entry and emits a header, write() counts data down against the declared size, and
 * close() adds the end blocks and flushes. They all send bytes through out(), which keeps their
 * order, and the first sink error is stored so that the sink is not called again.
 */
#include "archive/tar_writer.h"

#include <algorithm>

#include <fmt/format.h>

#include "archive/tar_header.h"

namespace qv::archive {

namespace {
constexpr size_t kGather = 10240;
const char kZeros[1024] = {};
}  // namespace

TarWriter::TarWriter(ByteSink sink) : sink_(std::move(sink)) {}

Status TarWriter::flush() {
  if (sinkError_) return std::unexpected(*sinkError_);
  if (buf_.empty()) return {};
  if (auto st = sink_(buf_.data(), buf_.size()); !st) {
    sinkError_ = std::make_unique<Error>(st.error());
    return st;
  }
  bytesOut_ += static_cast<int64_t>(buf_.size());
  buf_.clear();
  return {};
}

// On success fewer than kGather bytes stay buffered. With 10000 waiting, 240 more fill the buffer
// and flush it; 500 more flush the 10000 first and then wait; 20000 more flush, then go straight
// to the sink uncopied.
Status TarWriter::out(const char* data, size_t n) {
  if (sinkError_) return std::unexpected(*sinkError_);
  if (buf_.size() + n <= kGather) {
    buf_.append(data, n);
    return buf_.size() == kGather ? flush() : Status{};
  }
  if (auto st = flush(); !st) return st;
  if (n < kGather) {
    buf_.append(data, n);
    return {};
  }
  if (auto st = sink_(data, n); !st) {
    sinkError_ = std::make_unique<Error>(st.error());
    return st;
  }
  bytesOut_ += static_cast<int64_t>(n);
  return {};
}

Status TarWriter::checkComplete() {
  if (remaining_ > 0) {
    return errf("tar: {} is {} bytes short of its declared size", current_, remaining_);
  }
  return {};
}

Status TarWriter::endEntry() {
  if (auto st = checkComplete(); !st) return st;
  const auto pad = static_cast<size_t>(padding_);
  padding_ = 0;
  return pad > 0 ? out(kZeros, pad) : Status{};
}

Status TarWriter::begin(const TarEntry& e) {
  if (closed_) return err("tar: write after close");
  if (e.size < 0) return errf("tar: {} has a negative size", e.name);
  if (auto st = endEntry(); !st) return st;
  const std::string h = tarHeaderBytes({e.name, e.size, e.mtime, e.mode});
  if (auto st = out(h.data(), h.size()); !st) return st;
  open_ = true;
  current_ = e.name;
  remaining_ = e.size;
  // A size of 1000 leaves 488 bytes in its last block, so 24 zeros follow; the outer modulo turns
  // 512 into 0 for a size of 1024.
  padding_ = (512 - e.size % 512) % 512;
  return {};
}

Status TarWriter::write(const char* data, size_t n) {
  if (!open_ || closed_) return err("tar: data without an entry");
  // Checked before anything is sent, so a piece that is too long adds no bytes to the archive.
  if (static_cast<int64_t>(n) > remaining_) {
    return errf("tar: {} is longer than its declared size", current_);
  }
  if (auto st = out(data, n); !st) return st;
  remaining_ -= static_cast<int64_t>(n);
  return {};
}

Status TarWriter::close() {
  if (closed_) return {};
  closed_ = true;
  if (auto st = endEntry(); !st) return st;
  if (auto st = out(kZeros, sizeof kZeros); !st) return st;
  return flush();
}

}  // namespace qv::archive
