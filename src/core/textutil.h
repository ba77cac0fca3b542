#pragma once
// Small text helpers: query escaping, RFC 3339 times, trimming, case.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Query value escaping: letters, digits, "-", "_", ".", "~" stay; a space
// becomes "+"; every other byte becomes %XX with upper-case hex.
std::string queryEscape(std::string_view s);

// "2026-09-30T23:59:59.5+02:00" or "...Z"; empty when the text is not a
// valid RFC 3339 date and time, or one before 1678 or after 2261, which a
// SysTime cannot hold.
std::optional<SysTime> parseRfc3339(std::string_view s);

// UTC RFC 3339 with nanoseconds only when non-zero: "2026-01-02T03:04:05Z".
std::string formatRfc3339(SysTime t);

std::string_view trimSpace(std::string_view s);

// s with A-Z turned to a-z and every other byte as it is (header names,
// URL schemes and hosts).
std::string asciiLower(std::string_view s);

// Whether s is well-formed UTF-8: no stray or missing continuation bytes,
// no overlong forms, no surrogates, nothing above U+10FFFF. Only such text
// travels in JSON as it is.
bool isValidUtf8(std::string_view s);

}  // namespace qv
