// The process's view of the CPU: cpuid's words narrowed by OPENSSL_ia32cap
// read as OpenSSL reads it, so that masking a feature there masks it for
// OpenSSL's digests and ours alike.
#include <gtest/gtest.h>

#include "hash/cpu_features.h"

namespace qv {
namespace {

// A CPU with everything of interest: SSSE3, SSE4.1, AVX (leaf 1 ECX bits
// 9, 19, 28) and FXSR (EDX 24); SHA, AVX2, AVX-512 F and VL (leaf 7 EBX
// bits 29, 5, 16, 31), and a bit of leaf 7 ECX (VAES, 9).
constexpr uint64_t kEcx1 = (1u << 9) | (1u << 19) | (1u << 28) | (1u << 1) | (1u << 25);
constexpr CpuWords kFull{(1u << 24) | kEcx1 << 32, (1u << 29) | (1u << 5) | (1u << 16) |
                                                       (1u << 31) | uint64_t{1u << 9} << 32};

TEST(CpuFeatures, Ia32capNarrowsTheWordsAsOpenSslDoes) {
  struct Case {
    const char* value;
    CpuWords want;
  } cases[] = {
      {nullptr, kFull},
      {":~0x20000000", {kFull.a, kFull.b & ~uint64_t{1u << 29}}},
      {":~536870912", {kFull.a, kFull.b & ~uint64_t{1u << 29}}},
      {":~04000000000", {kFull.a, kFull.b & ~uint64_t{1u << 29}}},
      {":~0X20000000", {kFull.a, kFull.b & ~uint64_t{1u << 29}}},
      // A value replaces the words; the high half of B is leaf 7's ECX.
      {":0x20", {kFull.a, 0x20}},
      {":0x100000020", {kFull.a, 0x100000020}},
      {"0x5:0x20", {5, 0x20}},
      {"~0x5:~0x20", {kFull.a & ~uint64_t{5}, kFull.b & ~uint64_t{0x20}}},
      // Without ":" B is cleared: no leaf-7 feature is left.
      {"~0x0", {kFull.a, 0}},
      {"~0x20000000000", {kFull.a & ~(uint64_t{1} << 41), 0}},
      // Clearing FXSR takes PCLMULQDQ, XOP, AES-NI and AVX with it.
      {"~0x1000000:",
       {(kFull.a & ~uint64_t{1u << 24}) & ~(uint64_t{1u << 1 | 1u << 25 | 1u << 28} << 32), 0}},
      // Malformed numbers end at the first character that is no digit of
      // their base; what follows is ignored.
      {":~0x20000000junk", {kFull.a, kFull.b & ~uint64_t{1u << 29}}},
      {":~0x20000000:~0x20", {kFull.a, kFull.b & ~uint64_t{1u << 29}}},
      {":~zz", kFull},
      {":~", kFull},
      {":~09", kFull},  // 9 is no octal digit: 0
      {":~0x", kFull},
      {":~ 0x20", kFull},
      {":~-1", kFull},
      {":zz", {kFull.a, 0}},
      {"zz", {0, 0}},
      {"", {0, 0}},
      {"12x:~0x20", {12, kFull.b & ~uint64_t{0x20}}},
      {"0xffffffffffffffffff:", {~uint64_t{0}, 0}},  // wraps as OpenSSL's does
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(narrowByIa32cap(kFull, c.value), c.want);
  }
}

TEST(CpuFeatures, FeaturesNeedTheirBitsAndTheSavedRegisters) {
  struct Case {
    const char* name;
    CpuWords w;
    bool ymm, zmm;
    bool sha, avx2, avx512;
  } cases[] = {
      {"everything", kFull, true, true, true, true, true},
      {"no SHA bit", narrowByIa32cap(kFull, ":~0x20000000"), true, true, false, true, true},
      {"SHA without SSE4.1",
       {kFull.a & ~(uint64_t{1} << 51), kFull.b},
       true,
       true,
       false,
       true,
       true},
      {"no ZMM state", kFull, true, false, true, true, false},
      {"no YMM state", kFull, false, false, true, false, false},
      {"no AVX bit", {kFull.a & ~(uint64_t{1} << 60), kFull.b}, true, true, true, false, false},
      {"AVX-512 F without VL",
       {kFull.a, kFull.b & ~uint64_t{1u << 31}},
       true,
       true,
       true,
       true,
       false},
      {"leaf 7 cleared", narrowByIa32cap(kFull, "~0"), true, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CpuFeatures f = featuresOf(c.w, c.ymm, c.zmm);
    EXPECT_EQ(f.sha, c.sha);
    EXPECT_EQ(f.avx2, c.avx2);
    EXPECT_EQ(f.avx512, c.avx512);
  }
}

}  // namespace
}  // namespace qv
