#pragma once
// The digests a large upload needs, from one read of the file: the whole
// file's, which announces the upload, and each part's for the part size the
// bridge is expected to choose, which travel with the parts. Each byte is
// read once and fed to both hashers.
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "hash/sha256.h"
#include "platform/fs.h"

namespace qv {

struct FileDigests {
  std::string whole;  // 64 lower-case hexadecimal characters
  // The digest of each part of partSize bytes, in order (the last one may be
  // shorter); empty, with partSize 0, when none were taken.
  std::vector<Sha256Digest> parts;
  int64_t partSize = 0;
};

// Reads the open file f once, from its first byte to its end, by positional
// reads (so other readers may share f), and returns its digest and, for
// partSize > 0, the digests of its parts of that size. The file must hold
// exactly `size` bytes, the size it was listed with; otherwise it has
// changed since and the upload it would announce cannot be completed:
// "read <path>: the file is shorter than when it was listed" (or "has grown
// since it was listed"). A file of one part has its whole digest as its
// part's, hashed once. No part digests are taken when the file would have
// more than maxParts parts (a part size absurdly small for it). The token
// is checked between reads: once cancelled, the cancellation error.
//
// Both digests are computed on the calling thread. Where the CPU can (see
// Sha256Twin) and parts fall on 64-byte block edges (a bridge's part sizes
// are whole mebibytes), one twin hasher takes both at about 1.2 times the
// cost of one digest; otherwise each piece goes through one hasher and then
// the other while it is in the cache. Handing the part digests to a second
// thread was measured on two cores busy with other work: no faster, and a
// little more CPU. `separate` keeps to two hashers whatever the CPU (to
// test and measure that path).
enum class HashWay { fastest, separate };
Result<FileDigests> hashWholeAndParts(File& f, int64_t size, int64_t partSize, int64_t maxParts,
                                      std::stop_token st, HashWay way = HashWay::fastest);

}  // namespace qv
