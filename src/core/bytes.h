#pragma once
// Byte streams: a source is pulled from, a sink is pushed into. Both are
// plain callbacks so that files, pipes, HTTP bodies, the limiter and the
// archive encoders and decoders plug into each other.
#include <cstddef>
#include <functional>

#include "core/error.h"

namespace qv {

// Fills up to n bytes of buf and returns how many it filled; 0 means the end
// of the stream. An error ends the stream. A source that blocks must watch
// its caller's stop token itself.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;

// Takes all n bytes of data, or fails.
using ByteSink = std::function<Status(const char* data, size_t n)>;

// Puts a source back at its first byte so that its stream can be read again;
// false when that is not possible.
using Rewind = std::function<bool()>;

}  // namespace qv
