#include "hash/cpu_features.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#define QV_CPU_X86 1
#endif

namespace qv {
namespace {

// A number as OpenSSL reads it: "0x" hexadecimal, "0" octal, else decimal,
// up to the first character that is not a digit of that base.
uint64_t readNumber(const char* s) {
  unsigned base = 10;
  if (*s == '0') {
    base = 8;
    ++s;
    if (*s == 'x' || *s == 'X') {
      base = 16;
      ++s;
    }
  }
  uint64_t v = 0;
  for (;; ++s) {
    unsigned d = 16;
    if (*s >= '0' && *s <= '9') d = static_cast<unsigned>(*s - '0');
    if (*s >= 'a' && *s <= 'f') d = static_cast<unsigned>(*s - 'a' + 10);
    if (*s >= 'A' && *s <= 'F') d = static_cast<unsigned>(*s - 'A' + 10);
    if (d >= base) return v;
    v = v * base + d;
  }
}

constexpr bool bit(uint64_t w, int n) {
  return (w >> n & 1) != 0;
}

}  // namespace

CpuWords narrowByIa32cap(CpuWords cpu, const char* value) {
  if (value == nullptr) return cpu;
  CpuWords out = cpu;
  const bool clearA = value[0] == '~';
  const uint64_t a = readNumber(value + (clearA ? 1 : 0));
  if (clearA) {
    out.a = cpu.a & ~a;
    // Without FXSR nothing that works on XMM registers is used: PCLMULQDQ,
    // XOP, AES-NI and AVX go with it.
    if (bit(a, 24)) out.a &= ~(uint64_t{1 << 1 | 1 << 11 | 1 << 25 | 1 << 28} << 32);
  } else if (value[0] != ':') {
    out.a = a;
  }
  if (const char* colon = std::strchr(value, ':')) {
    const bool clearB = colon[1] == '~';
    const uint64_t b = readNumber(colon + 1 + (clearB ? 1 : 0));
    out.b = clearB ? cpu.b & ~b : b;
  } else {
    out.b = 0;
  }
  return out;
}

CpuFeatures featuresOf(CpuWords w, bool ymm, bool zmm) {
  CpuFeatures f;
  f.ssse3 = bit(w.a, 32 + 9);
  f.sse41 = bit(w.a, 32 + 19);
  f.sha = f.ssse3 && f.sse41 && bit(w.b, 29);
  const bool avx = bit(w.a, 32 + 28) && ymm;
  f.avx2 = avx && bit(w.b, 5);
  f.avx512 = f.avx2 && zmm && bit(w.b, 16) && bit(w.b, 31);
  return f;
}

const CpuFeatures& cpuFeatures() {
  static const CpuFeatures features = [] {
    CpuWords w;
    bool ymm = false, zmm = false;
#ifdef QV_CPU_X86
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) != 0) {
      w.a = d | uint64_t{c} << 32;
      // The registers the system saves (XCR0), readable once it says so.
      if ((c & (1u << 27)) != 0) {
        unsigned lo = 0, hi = 0;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        ymm = (lo & 0x6) == 0x6;
        zmm = (lo & 0xE6) == 0xE6;
      }
    }
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) w.b = b | uint64_t{c} << 32;
#endif
    return featuresOf(narrowByIa32cap(w, std::getenv("OPENSSL_ia32cap")), ymm, zmm);
  }();
  return features;
}

}  // namespace qv
