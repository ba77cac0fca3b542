#pragma once
// Deterministic file contents for tests.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/bytes.h"

namespace qvtest {

// n bytes that differ from seed to seed and do not compress away.
inline std::string bytesOf(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A byte source that gives data, then its end.
inline qv::ByteSource sourceOf(std::string data) {
  return
      [data = std::move(data), at = size_t{0}](char* buf, size_t n) mutable -> qv::Result<size_t> {
        const size_t k = std::min(n, data.size() - at);
        std::copy_n(data.data() + at, k, buf);
        at += k;
        return k;
      };
}

}  // namespace qvtest
