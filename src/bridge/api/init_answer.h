#pragma once
// The answer of POST /api/upload/init read as a stream of events: five
// fields and a list of part numbers, which a document would hold as a tree
// of sixteen bytes and more per number. A hostile answer of a few megabytes
// of gzip can name hundreds of millions of parts; here each costs eight
// bytes, and there may be no more of them than the file can have parts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/api/records.h"
#include "core/bytes.h"
#include "core/error.h"

namespace qv {

struct InitCaps {
  size_t maxText = SIZE_MAX;   // bytes of JSON text, as decoded (gunzipped)
  size_t maxParts = SIZE_MAX;  // numbers in "parts_done"
};

// The most parts the client takes for one file, whatever its size: a part
// size absurdly small for the file would cost requests without end.
inline constexpr int64_t kMaxInitParts = 10'000'000;

// The caps of the answer for a file of `size` bytes: a part holds at least
// one byte, so such a file has at most `size` parts (one for an empty
// file), and never more than kMaxInitParts; the text holds the five fields
// (64 KiB leaves room for any upload id) and up to that many numbers of at
// most 32 characters each, white space included.
InitCaps initCapsFor(int64_t size);

// Decodes the first JSON value that src yields, as decodeInit reads a
// document: leniently (a key of another type leaves its field at zero, for
// a key given twice the later value counts), except that the answer must be
// an object and every element of "parts_done" an integer. Errors: the
// source's read error, text that is no JSON (parseJsonPrefix's words),
// "answer longer than N bytes", and more part numbers than caps allow.
Result<InitResp> decodeInitAnswer(const ByteSource& src, const InitCaps& caps);

}  // namespace qv
