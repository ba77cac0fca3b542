#pragma once
// SHA-256 digests of many independent messages at once, one message per
// lane of the CPU's vector registers: 16 with AVX-512, 8 with AVX2. Small
// files come by the thousand, and one digest after another leaves most of
// a wide core idle.
//
// `make` gives a hasher only where the lanes were measured to beat
// OpenSSL's one-at-a-time digest on the same CPU: with AVX-512 (about 1.9
// times its rate with SHA extensions), and with AVX2 where the CPU has no
// SHA extensions (about 2.1 times), the CPU as the process sees it
// (cpuFeatures, which OPENSSL_ia32cap narrows). Elsewhere, and off x86-64,
// there is none, and callers hash one message after another with Sha256,
// the path that always works.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "hash/sha256.h"

namespace qv {

class Sha256Lanes {
 public:
  enum class Width { best, avx2, avx512 };
  // A hasher of the best width that gains on this CPU; none where none
  // does. A named width gives that width if the CPU can run it, gain or
  // not (to test and measure each).
  static std::unique_ptr<Sha256Lanes> make(Width w = Width::best);
  virtual ~Sha256Lanes() = default;

  // How many messages are hashed side by side.
  virtual size_t lanes() const = 0;
  // The digest of each message into out (out.size() == msgs.size()). Lanes
  // that finish a message take the next, longest first, so lanes idle only
  // at the end of the call: give it many messages of similar length, and
  // keep long ones (far longer than the others) for Sha256.
  virtual void digests(std::span<const std::string_view> msgs, std::span<Sha256Digest> out) = 0;
};

}  // namespace qv
