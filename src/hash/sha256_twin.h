#pragma once
// Two SHA-256 digests of one stream of bytes for little more than the cost
// of one: a digest of everything fed (a large file's), and a digest of the
// bytes since the last cut (each of its parts'). Both digests run through
// the same 64-byte blocks, so each block's message schedule is worked out
// once, and the two chains of rounds overlap on the CPU's SHA units, which
// one chain alone leaves idle between dependent rounds.
//
// Only on x86-64 CPUs with SHA extensions, as the process sees the CPU
// (cpuFeatures: OPENSSL_ia32cap can mask them, for OpenSSL and for us
// alike): elsewhere `make` gives nothing and the caller takes another way
// (see hashWholeAndParts), two Sha256 hashers being the one that always
// works. The compression is checked against OpenSSL's for every length
// around the block edges in the tests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "hash/sha256.h"

namespace qv {

class Sha256Twin {
 public:
  // A twin when this CPU can run one; else none.
  static std::optional<Sha256Twin> make();

  // Feeds the bytes to both digests.
  void update(const void* data, size_t n);
  // The digest of the bytes fed since the last cut (or the start); that
  // digest then starts over. A cut is allowed only where the bytes fed so
  // far are a whole number of 64-byte blocks, or at the end of the stream
  // (after which only `whole` may follow): the two digests share their
  // buffer of a block's bytes, so they must stay on the same block edges.
  Sha256Digest cut();
  // The digest of everything fed; ends the stream.
  Sha256Digest whole();

  using Compress = void (*)(uint32_t* const* states, const uint8_t* blocks, size_t count);

 private:
  Sha256Twin(Compress one, Compress two);
  Sha256Digest finish(const std::array<uint32_t, 8>& state, uint64_t total) const;

  Compress one_;  // one state over the blocks
  Compress two_;  // two states over the same blocks
  std::array<uint32_t, 8> all_;
  std::array<uint32_t, 8> since_;
  uint64_t allBytes_ = 0;
  uint64_t sinceBytes_ = 0;
  std::array<uint8_t, 64> block_{};
  size_t held_ = 0;  // bytes of the next block in block_
};

}  // namespace qv
