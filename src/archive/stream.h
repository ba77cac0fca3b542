#pragma once
// Byte streams shared by the archive code: a source is pulled from, a sink is
// pushed into. Both are plain callbacks so that files, pipes, HTTP bodies and
// the encoders and decoders of this folder plug into each other.
#include <cstddef>
#include <functional>

#include "core/error.h"

namespace qv::archive {

// Fills up to n bytes of buf and returns how many it filled; 0 means the end
// of the stream. An error ends the stream.
using Source = std::function<Result<size_t>(char* buf, size_t n)>;

// Takes all n bytes of data, or fails.
using Sink = std::function<Status(const char* data, size_t n)>;

}  // namespace qv::archive
