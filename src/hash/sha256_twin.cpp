#include "hash/sha256_twin.h"

#include <algorithm>
#include <cstring>

#include "hash/cpu_features.h"
#include "hash/sha256_constants.h"

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define QV_SHA_X86 1
#endif

namespace qv {
namespace {

using sha256::kInit;
using sha256::kRound;

#ifdef QV_SHA_X86

#define QV_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// The SHA instructions keep the eight words as ABEF and CDGH.
QV_SHA_TARGET inline void loadState(const uint32_t* s, __m128i& abef, __m128i& cdgh) {
  const __m128i dcba =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), 0xB1);
  const __m128i hgfe =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4)), 0x1B);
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
        const __m128i s0 = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
        const __m128i mid = _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4);
        m = _mm_sha256msg2_epu32(_mm_add_epi32(s0, mid), w[(g + 3) & 3]);
      }
      w[g & 3] = m;
      const __m128i lo =
          _mm_add_epi32(m, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
      const __m128i hi = _mm_shuffle_epi32(lo, 0x0E);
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

#endif

}  // namespace

std::optional<Sha256Twin> Sha256Twin::make() {
#ifdef QV_SHA_X86
  if (cpuFeatures().sha) return Sha256Twin(compressOne, compressTwo);
#endif
  return std::nullopt;
}

Sha256Twin::Sha256Twin(Compress one, Compress two)
    : one_(one), two_(two), all_(kInit), since_(kInit) {}

void Sha256Twin::update(const void* data, size_t n) {
  if (n == 0) return;  // data may then be null, which memcpy must not see
  const auto* p = static_cast<const uint8_t*>(data);
  allBytes_ += n;
  sinceBytes_ += n;
  uint32_t* const both[2] = {all_.data(), since_.data()};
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

Sha256Digest Sha256Twin::finish(const std::array<uint32_t, 8>& state, uint64_t total) const {
  // The held bytes, the 1 bit, zeros, and the length in bits at the end of
  // the last block: one block, or two when the length does not fit.
  std::array<uint8_t, 128> tail{};
  std::memcpy(tail.data(), block_.data(), held_);
  tail[held_] = 0x80;
  const size_t len = held_ + 9 <= 64 ? 64 : 128;
  const uint64_t bits = total * 8;
  for (size_t i = 0; i < 8; ++i) tail[len - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  std::array<uint32_t, 8> s = state;
  uint32_t* const one[1] = {s.data()};
  one_(one, tail.data(), len / 64);
  return sha256::digestOf(s.data());
}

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
