#include "hash/sha256_lanes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "hash/cpu_features.h"
#include "hash/sha256_constants.h"

#if defined(__x86_64__) || defined(_M_X64)
// GCC 12 reports its own AVX-512 headers' deliberately undefined values
// (the "__Y" of _mm512_undefined_epi32) as maybe uninitialized once they are
// inlined here; the report is placed in the header, so it is silenced
// before the header is read.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define QV_LANES_X86 1
#endif

namespace qv {
namespace {

#ifdef QV_LANES_X86

// The vector helpers below are always inlined into kernels built for the
// same target; GCC still warns that they would pass vectors differently
// from code built without it, which never calls them.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

using sha256::kInit;
using sha256::kRound;

#define QV_AVX2 __attribute__((target("avx2"))) inline
#define QV_AVX512 __attribute__((target("avx512f,avx512vl,avx2"))) inline

// Eight rows of eight words (row i: lane i's next eight words) turned into
// eight columns (column w: word w of every lane), each word byte-swapped to
// the big-endian order SHA-256 reads.
QV_AVX2 void transpose8(__m256i r[8]) {
  const __m256i swap = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13,
                                       14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  __m256i t[8], u[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  for (int h = 0; h < 2; ++h) {
    u[4 * h + 0] = _mm256_unpacklo_epi64(t[4 * h + 0], t[4 * h + 2]);
    u[4 * h + 1] = _mm256_unpackhi_epi64(t[4 * h + 0], t[4 * h + 2]);
    u[4 * h + 2] = _mm256_unpacklo_epi64(t[4 * h + 1], t[4 * h + 3]);
    u[4 * h + 3] = _mm256_unpackhi_epi64(t[4 * h + 1], t[4 * h + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_shuffle_epi8(_mm256_permute2x128_si256(u[i], u[4 + i], 0x20), swap);
    r[4 + i] = _mm256_shuffle_epi8(_mm256_permute2x128_si256(u[i], u[4 + i], 0x31), swap);
  }
}

struct Avx2 {
  using V = __m256i;
  static constexpr int kLanes = 8;
  QV_AVX2 static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  QV_AVX2 static V xor3(V a, V b, V c) { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }
  template <int n>
  QV_AVX2 static V ror(V a) {
    return _mm256_or_si256(_mm256_srli_epi32(a, n), _mm256_slli_epi32(a, 32 - n));
  }
  template <int n>
  QV_AVX2 static V shr(V a) {
    return _mm256_srli_epi32(a, n);
  }
  QV_AVX2 static V ch(V e, V f, V g) {
    return _mm256_xor_si256(_mm256_and_si256(e, f), _mm256_andnot_si256(e, g));
  }
  QV_AVX2 static V maj(V a, V b, V c) {
    return _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
  }
  QV_AVX2 static V set1(uint32_t k) { return _mm256_set1_epi32(static_cast<int>(k)); }
  QV_AVX2 static V load(const uint32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  QV_AVX2 static void store(uint32_t* p, V a) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), a);
  }
  // Words at..at+7 of each lane's block.
  QV_AVX2 static void words(const uint8_t* const* p, int at, V out[8]) {
    for (int i = 0; i < 8; ++i)
      out[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[i] + at));
    transpose8(out);
  }
};

struct Avx512 {
  using V = __m512i;
  static constexpr int kLanes = 16;
  QV_AVX512 static V add(V a, V b) { return _mm512_add_epi32(a, b); }
  QV_AVX512 static V xor3(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }
  template <int n>
  QV_AVX512 static V ror(V a) {
    return _mm512_ror_epi32(a, n);
  }
  template <int n>
  QV_AVX512 static V shr(V a) {
    return _mm512_srli_epi32(a, n);
  }
  QV_AVX512 static V ch(V e, V f, V g) { return _mm512_ternarylogic_epi32(e, f, g, 0xCA); }
  QV_AVX512 static V maj(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, 0xE8); }
  QV_AVX512 static V set1(uint32_t k) { return _mm512_set1_epi32(static_cast<int>(k)); }
  QV_AVX512 static V load(const uint32_t* p) { return _mm512_loadu_si512(p); }
  QV_AVX512 static void store(uint32_t* p, V a) { _mm512_storeu_si512(p, a); }
  QV_AVX512 static void words(const uint8_t* const* p, int at, V out[8]) {
    __m256i lo[8], hi[8];
    for (int i = 0; i < 8; ++i) {
      lo[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[i] + at));
      hi[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[8 + i] + at));
    }
    transpose8(lo);
    transpose8(hi);
    for (int i = 0; i < 8; ++i)
      out[i] = _mm512_inserti64x4(_mm512_castsi256_si512(lo[i]), hi[i], 1);
  }
};

#define QV_KERNEL_NAME compressAvx2
#define QV_KERNEL_TARGET "avx2"
#define QV_KERNEL_X Avx2
#include "hash/sha256_lanes_kernel.inc"
#undef QV_KERNEL_NAME
#undef QV_KERNEL_TARGET
#undef QV_KERNEL_X

#define QV_KERNEL_NAME compressAvx512
#define QV_KERNEL_TARGET "avx512f,avx512vl,avx2"
#define QV_KERNEL_X Avx512
#include "hash/sha256_lanes_kernel.inc"
#undef QV_KERNEL_NAME
#undef QV_KERNEL_TARGET
#undef QV_KERNEL_X

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

using Kernel = void (*)(uint32_t*, const uint8_t**, const size_t*, size_t);

// Feeds messages to the lanes: each lane runs through its message's whole
// blocks, then through one or two blocks of its last bytes and padding,
// then hands its digest out and takes the next message.
template <int kLanes>
class LaneHasher final : public Sha256Lanes {
 public:
  explicit LaneHasher(Kernel k) : kernel_(k) {}
  size_t lanes() const override { return kLanes; }

  void digests(std::span<const std::string_view> msgs, std::span<Sha256Digest> out) override {
    order_.resize(msgs.size());
    std::iota(order_.begin(), order_.end(), size_t{0});
    // Longest first: the short ones fill the lanes that free up, and the
    // lanes run out of work together.
    std::sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
      return msgs[a].size() != msgs[b].size() ? msgs[a].size() > msgs[b].size() : a < b;
    });
    size_t next = 0;
    int busy = 0;
    for (int i = 0; i < kLanes; ++i) busy += start(i, msgs, next) ? 1 : 0;
    while (busy > 0) {
      size_t run = SIZE_MAX;
      for (int i = 0; i < kLanes; ++i)
        if (lane_[i].msg != kIdle) run = std::min(run, lane_[i].left);
      kernel_(state_.data(), ptr_.data(), step_.data(), run);
      for (int i = 0; i < kLanes; ++i) {
        Lane& l = lane_[i];
        if (l.msg == kIdle) continue;
        l.left -= run;
        if (l.left > 0) continue;
        if (!l.inTail) {
          enterTail(i);
          if (l.left > 0) continue;
        }
        out[l.msg] = extract(i);
        if (!start(i, msgs, next)) --busy;
      }
    }
  }

 private:
  static constexpr size_t kIdle = SIZE_MAX;
  struct Lane {
    size_t msg = kIdle;  // the message's place in msgs; kIdle: none
    size_t left = 0;     // blocks left in the current stretch
    bool inTail = false;
    std::string_view bytes;
    std::array<uint8_t, 128> tail{};
  };

  // Lane i takes the next message, if there is one.
  bool start(int i, std::span<const std::string_view> msgs, size_t& next) {
    Lane& l = lane_[i];
    for (size_t w = 0; w < 8; ++w) state_[w * kLanes + i] = kInit[w];
    if (next == order_.size()) {
      l.msg = kIdle;
      ptr_[i] = zero_.data();
      step_[i] = 0;
      return false;
    }
    l.msg = order_[next++];
    l.bytes = msgs[l.msg];
    l.inTail = false;
    l.left = l.bytes.size() / 64;
    ptr_[i] = reinterpret_cast<const uint8_t*>(l.bytes.data());
    step_[i] = 64;
    if (l.left == 0) enterTail(i);
    return true;
  }

  // The message's last bytes with the 1 bit, zeros and its length in bits:
  // one block, or two when the length does not fit after the bytes.
  void enterTail(int i) {
    Lane& l = lane_[i];
    const size_t rest = l.bytes.size() % 64;
    l.tail.fill(0);
    if (rest > 0) std::memcpy(l.tail.data(), l.bytes.data() + l.bytes.size() - rest, rest);
    l.tail[rest] = 0x80;
    const size_t len = rest + 9 <= 64 ? 64 : 128;
    const uint64_t bits = static_cast<uint64_t>(l.bytes.size()) * 8;
    for (size_t k = 0; k < 8; ++k) l.tail[len - 1 - k] = static_cast<uint8_t>(bits >> (8 * k));
    l.inTail = true;
    l.left = len / 64;
    ptr_[i] = l.tail.data();
  }

  Sha256Digest extract(int i) const { return sha256::digestOf(state_.data() + i, kLanes); }

  Kernel kernel_;
  std::array<uint32_t, 8 * kLanes> state_{};
  std::array<const uint8_t*, kLanes> ptr_{};
  std::array<size_t, kLanes> step_{};
  std::array<Lane, kLanes> lane_{};
  std::array<uint8_t, 64> zero_{};
  std::vector<size_t> order_;
};

#endif

}  // namespace

std::unique_ptr<Sha256Lanes> Sha256Lanes::make(Width w) {
#ifdef QV_LANES_X86
  const CpuFeatures& cpu = cpuFeatures();
  const bool wide = cpu.avx512 && (w == Width::best || w == Width::avx512);
  if (wide) return std::make_unique<LaneHasher<16>>(compressAvx512);
  const bool narrow = cpu.avx2 && (w == Width::avx2 || (w == Width::best && !cpu.sha));
  if (narrow) return std::make_unique<LaneHasher<8>>(compressAvx2);
#else
  (void)w;
#endif
  return nullptr;
}

}  // namespace qv
