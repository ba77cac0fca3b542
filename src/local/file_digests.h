#pragma once
// The digests a large upload needs, from one read of the file: the whole
// file's, which announces the upload, and each part's for the part size the
// bridge is expected to choose, which travel with the parts. Each byte is
// read once and fed to both hashers.
#include <cstdint>
#include <functional>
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
  // How they were taken, for benchmarks and tests: "one", "twin", "two" or
  // "lanes", then " from map" or " from reads".
  std::string method;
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
// Both digests are computed on the calling thread, from a memory map of
// the file where the system gives one (no copy out of its cache; mapped a
// window at a time, so that address space stays bounded), else from reads.
// A file that shrinks under the map is "shorter than when it was listed",
// a page the device fails to read an input/output error: never a crash.
// Which hashers:
// - with SHA extensions (see cpuFeatures) and parts on 64-byte block edges
//   (a bridge's part sizes are whole mebibytes): one twin hasher takes both
//   digests at about the cost of one;
// - without them, from a map: the parts in the vector lanes of
//   Sha256Lanes, `lanes()` consecutive parts side by side, beside one
//   OpenSSL pass for the whole file over the same mapped bytes;
// - otherwise two OpenSSL hashers, each piece through one and then the
//   other while it is in the cache.
// Handing the part digests to a second thread was measured on two cores
// busy with other work: no faster, and a little more CPU.
struct HashWay {
  // `plain` keeps to two OpenSSL hashers whatever the CPU; `lanes` takes
  // the lanes wherever the CPU can run them and a map can be made (to test
  // and measure each path).
  enum class Hashers { fastest, plain, lanes };
  Hashers hashers = Hashers::fastest;
  bool reads = false;  // read even where a map could be made
  // Bytes mapped at a time, a multiple of fileMapAlignment(); 0: the
  // default (64 MiB). Tests make it small to cross windows.
  size_t window = 0;
  // Called with a window's offset once it is mapped, before it is hashed
  // (for tests: a file truncated under its map).
  std::function<void(int64_t)> mapped;
};
Result<FileDigests> hashWholeAndParts(File& f, int64_t size, int64_t partSize, int64_t maxParts,
                                      std::stop_token st, const HashWay& way = {});

}  // namespace qv
