#pragma once
// A JSON answer read into a document within bounds: its text (as decoded,
// after gzip) and its values. A document costs tens of bytes per value, so
// a cap on the text alone lets a few megabytes of "[[],[],...]" cost a
// hundred megabytes or more; the value cap keeps a small record small.
#include <cstddef>

#include "core/bytes.h"
#include "core/error.h"
#include "core/jsonutil.h"

namespace qv {

struct DocumentCaps {
  size_t maxText = SIZE_MAX;
  // Scalars, arrays and objects alike (an object's keys are not counted:
  // each comes with its value).
  size_t maxValues = SIZE_MAX;
  // Characters of one string, escapes included (kMaxJsonString).
  size_t maxString = SIZE_MAX;
};

// The first JSON value that src yields, reading no further than its end.
// Errors: the source's read error, text that is no JSON or nests deeper
// than kMaxJsonDepth (parseJsonPrefix's words), "answer longer than N
// bytes", "answer holds more than N values", "answer holds a text longer
// than N bytes".
Result<json> decodeDocument(const ByteSource& src, const DocumentCaps& caps);

}  // namespace qv
