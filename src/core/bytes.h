#pragma once
// Byte streams: a source is pulled from, a sink is pushed into. Both are
// plain callbacks so that files, pipes, HTTP bodies, the limiter and the
// archive encoders and decoders plug into each other.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>

#include "core/error.h"

namespace qv {

// Fills up to n bytes of buf and returns how many it filled; 0 means the end
// of the stream. An error ends the stream. A source that blocks must watch
// its caller's stop token itself.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;

// Takes all n bytes of data, or fails.
using ByteSink = std::function<Status(const char* data, size_t n)>;

// The bytes of text, handed over in pieces of the reader's size; text must
// outlive the source.
inline ByteSource textSource(std::string_view text) {
  return [text](char* buf, size_t n) mutable -> Result<size_t> {
    const size_t k = std::min(n, text.size());
    std::copy_n(text.data(), k, buf);
    text.remove_prefix(k);
    return k;
  };
}

// Puts a source back at its first byte so that its stream can be read again;
// false when that is not possible.
using Rewind = std::function<bool()>;

}  // namespace qv
