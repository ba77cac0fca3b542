#pragma once
// One view of the CPU for the whole process: what the SHA-256 paths of this
// folder may use. OpenSSL's own digests read the CPU through cpuid narrowed
// by the environment variable OPENSSL_ia32cap, and so do ours, read the
// same way: a user (or a benchmark emulating an older CPU) who masks a
// feature there masks it for every digest in the process alike.
//
// The variable's form is A or A:B or :B, each part an unsigned number in C
// notation (0x.. hexadecimal, 0.. octal, else decimal) with an optional
// leading "~". A stands for leaf 1 of cpuid (EDX in the low 32 bits, ECX in
// the high ones), B for leaf 7 sub-leaf 0 (EBX low, ECX high). A part with
// "~" clears the bits it gives; one without replaces the words. As OpenSSL
// reads it, a number ends at its first character that is no digit of its
// base (the rest of the part is ignored, "zz" reads as 0); a value without
// ":" sets B to zero; a value starting with ":" keeps A; and clearing bit
// 24 of A (FXSR) also clears the features that need the XMM registers.
#include <cstdint>
#include <string_view>

namespace qv {

struct CpuWords {
  uint64_t a = 0;  // leaf 1: EDX | ECX << 32
  uint64_t b = 0;  // leaf 7.0: EBX | ECX << 32
  bool operator==(const CpuWords&) const = default;
};

// The words narrowed by a value of OPENSSL_ia32cap (nullptr: the variable
// is not set, and the words are kept).
CpuWords narrowByIa32cap(CpuWords cpu, const char* value);

struct CpuFeatures {
  bool ssse3 = false;
  bool sse41 = false;
  bool sha = false;     // SHA extensions (with SSSE3 and SSE4.1, which their code needs)
  bool avx2 = false;    // and the system keeps the YMM registers
  bool avx512 = false;  // F and VL, and the system keeps the ZMM and mask registers
};

// The features of the words, where the system keeps the YMM (ymm) and ZMM
// (zmm) registers across switches.
CpuFeatures featuresOf(CpuWords w, bool ymm, bool zmm);

// This process's view, taken once: the CPU's words (none off x86-64)
// narrowed by OPENSSL_ia32cap as it was at the first call.
const CpuFeatures& cpuFeatures();

}  // namespace qv
