#pragma once
// Deterministic file contents for tests.
#include <cstddef>
#include <cstdint>
#include <string>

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

}  // namespace qvtest
