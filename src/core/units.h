#pragma once
// Size and rate notation.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv {

// "50M" -> 50000000; K/M/G suffixes (any case) are powers of 1000. Empty: 0.
Result<int64_t> parseRate(std::string_view s);

// Decimal units: "999 B", "1.0 kB", "52.4 MB", ... up to PB.
std::string fmtBytes(int64_t n);

// "37s", "1m30s", "1h0m5s", "0s" for a count of whole seconds.
std::string fmtSeconds(int64_t secs);

// A duration rounded to whole seconds (halves away from zero), as text.
std::string fmtDurationRounded(std::chrono::nanoseconds d);

}  // namespace qv
