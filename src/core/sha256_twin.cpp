/*
 * Computes two SHA-256 digests over one stream of bytes in a single pass: one over everything fed,
 * one over the bytes since the last cut. Both states take the same blocks, so the message schedule
 * is worked out once and only the rounds run twice. update() feeds both states and holds back an
 * unfinished block that they share; cut() and whole() pad a copy of a state through finish(). The
 * compression needs the x86 SHA instructions, so make() yields an object only where the CPU has
 * them.
 */
#include "core/sha256_twin.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <cpuid.h>
#include <immintrin.h>
#define QV_SHA_X86 1
#endif

namespace qv {
namespace {

constexpr std::array<uint32_t, 8> kInit = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#ifdef QV_SHA_X86

// Loaded four at a time with _mm_load_si128, which needs the 16-byte alignment.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Lets these functions use the instructions without build-wide flags; they may run only once
// cpuHasSha() has returned true.
#define QV_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// The SHA instructions keep the eight words as ABEF and CDGH.
QV_SHA_TARGET inline void loadState(const uint32_t* s, __m128i& abef, __m128i& cdgh) {
  const __m128i dcba =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), 0xB1);
  const __m128i hgfe =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4)), 0x1B);
  // From high lane to low, the shuffles above gave C D A B and E F G H; joining their halves gives
  // A B E F and C D G H.
  abef = _mm_alignr_epi8(dcba, hgfe, 8);
  cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);
}

QV_SHA_TARGET inline void storeState(uint32_t* s, __m128i abef, __m128i cdgh) {
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// N states through the same blocks. Each group of four rounds takes four
// words of the schedule, worked out once for all N states: the first four
// groups from the block itself, each later one from the four before it.
template <int N>
QV_SHA_TARGET void compressSame(uint32_t* const* states, const uint8_t* p, size_t count) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i abef[N], cdgh[N];
  for (int i = 0; i < N; ++i) loadState(states[i], abef[i], cdgh[i]);
  for (; count > 0; --count, p += 64) {
    __m128i abef0[N], cdgh0[N];
    for (int i = 0; i < N; ++i) {
      abef0[i] = abef[i];
      cdgh0[i] = cdgh[i];
    }
    __m128i w[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      __m128i m;
      if (g < 4) {
        m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)),
                             byteSwap);
      } else {
        // w is a ring of the last four groups, and w[g & 3] is the oldest, about to be replaced.
        // For g = 4, mid holds words 9 to 12, the terms seven back from words 16 to 19.
        const __m128i s0 = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
        const __m128i mid = _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4);
        m = _mm_sha256msg2_epu32(_mm_add_epi32(s0, mid), w[(g + 3) & 3]);
      }
      w[g & 3] = m;
      const __m128i lo =
          _mm_add_epi32(m, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
      const __m128i hi = _mm_shuffle_epi32(lo, 0x0E);
      // Two rounds turn the old ABEF into the new CDGH, so the result goes into cdgh and the two
      // names are swapped until the next line swaps them back.
      for (int i = 0; i < N; ++i) cdgh[i] = _mm_sha256rnds2_epu32(cdgh[i], abef[i], lo);
      for (int i = 0; i < N; ++i) abef[i] = _mm_sha256rnds2_epu32(abef[i], cdgh[i], hi);
    }
    for (int i = 0; i < N; ++i) {
      abef[i] = _mm_add_epi32(abef[i], abef0[i]);
      cdgh[i] = _mm_add_epi32(cdgh[i], cdgh0[i]);
    }
  }
  for (int i = 0; i < N; ++i) storeState(states[i], abef[i], cdgh[i]);
}

void compressOne(uint32_t* const* states, const uint8_t* p, size_t count) {
  compressSame<1>(states, p, count);
}

void compressTwo(uint32_t* const* states, const uint8_t* p, size_t count) {
  compressSame<2>(states, p, count);
}

bool cpuHasSha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  // Taken before the leaf 7 call below, which overwrites c.
  const bool ssse3 = (c & (1u << 9)) != 0;
  const bool sse41 = (c & (1u << 19)) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

#endif

}  // namespace

std::optional<Sha256Twin> Sha256Twin::make() {
#ifdef QV_SHA_X86
  static const bool has = cpuHasSha();
  if (has) return Sha256Twin(compressOne, compressTwo);
#endif
  return std::nullopt;
}

Sha256Twin::Sha256Twin(Compress one, Compress two)
    : one_(one), two_(two), all_(kInit), since_(kInit) {}

void Sha256Twin::update(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  allBytes_ += n;
  sinceBytes_ += n;
  uint32_t* const both[2] = {all_.data(), since_.data()};
  // With 40 bytes held and 100 coming in, 24 fill the block, 64 go straight from the caller's
  // memory and 12 are held.
  if (held_ > 0) {
    const size_t take = std::min(n, block_.size() - held_);
    std::memcpy(block_.data() + held_, p, take);
    held_ += take;
    p += take;
    n -= take;
    if (held_ < block_.size()) return;
    two_(both, block_.data(), 1);
    held_ = 0;
  }
  if (n >= 64) {
    two_(both, p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  std::memcpy(block_.data(), p, n);
  held_ = n;
}

// Works on a copy of the state and leaves the held bytes alone, so feeding can go on afterwards.
Sha256Digest Sha256Twin::finish(const std::array<uint32_t, 8>& state, uint64_t total) const {
  // The held bytes, the 1 bit, zeros, and the length in bits at the end of
  // the last block: one block, or two when the length does not fit.
  std::array<uint8_t, 128> tail{};
  std::memcpy(tail.data(), block_.data(), held_);
  tail[held_] = 0x80;
  // Nine bytes are the 0x80 and the 64-bit length: 55 held bytes still fit one block, 56 need two.
  const size_t len = held_ + 9 <= 64 ? 64 : 128;
  const uint64_t bits = total * 8;
  for (size_t i = 0; i < 8; ++i) tail[len - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  std::array<uint32_t, 8> s = state;
  uint32_t* const one[1] = {s.data()};
  one_(one, tail.data(), len / 64);
  Sha256Digest out;
  for (size_t i = 0; i < 8; ++i)
    for (size_t k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(s[i] >> (24 - 8 * k));
  return out;
}

// The held bytes stay in block_ and would enter the next piece's first block without being counted
// in sinceBytes_, so when more data follows, a cut must fall on a multiple of 64 bytes fed.
Sha256Digest Sha256Twin::cut() {
  const Sha256Digest d = finish(since_, sinceBytes_);
  since_ = kInit;
  sinceBytes_ = 0;
  return d;
}

Sha256Digest Sha256Twin::whole() {
  return finish(all_, allBytes_);
}

}  // namespace qv
