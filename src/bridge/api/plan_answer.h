#pragma once
// The plan answer read as a stream of events, without a document: a plan of
// many files names as many paths, and each goes straight to the caller's
// table instead of into a JSON tree and then a list of strings.
#include <cstdint>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"

namespace qv {

// What the client matches by path. The views last for the call only.
class PlanAnswerSink {
 public:
  virtual ~PlanAnswerSink() = default;
  // Each string of the "have" array, in order; other elements are skipped.
  virtual void have(std::string_view path) = 0;
  // Each object of the "missing" array whose "path" is a string, in order;
  // size is its "size" read as readInt reads it (0 when absent or not an
  // integer). Other elements are skipped.
  virtual void missing(std::string_view path, int64_t size) = 0;
  // A repeated key replaces the earlier value, as in a document: these are
  // called when "have" or "missing" comes again, before its new elements,
  // and the sink forgets what the earlier list named.
  virtual void restartHave() = 0;
  virtual void restartMissing() = 0;
};

// Reads the first JSON value that read yields into sink, as it arrives, and
// reads no further than that value's end (bytes after it are left unread, as
// a document reader leaves them). Malformed JSON (bytes that are not UTF-8
// included), or nesting deeper than 512, is an error beginning with
// "invalid JSON: ", in parseJsonPrefix's wording; more than limit bytes
// before the value ends is "answer longer than <limit> bytes"; a read error
// is returned as it is; a value that is not an object is "the bridge's
// answer is not a JSON object". The sink may have been called before an
// error: the caller drops what it gathered. Members of the wrong type are
// read leniently, as decodePlanResp reads them; "resumable" and "limits"
// are checked as JSON and skipped.
Status decodePlanAnswer(const ByteSource& read, size_t limit, PlanAnswerSink& sink);
// The same over a text held whole, without a limit.
Status decodePlanAnswer(std::string_view text, PlanAnswerSink& sink);

}  // namespace qv
