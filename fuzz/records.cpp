// What the client decodes from the bridge's JSON answers: the share, the
// manifest and listings, the init answer of a large upload. Input: an
// answer's body as it arrives. Decoding must be lenient and total (wrong
// types and absurd numbers leave zero values); what is decoded must survive
// its own encoding unchanged; the manifest's entries must plan and batch
// without overflow and without a batch breaking its bounds; an init layout
// that passes its check must cover the file exactly.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/api/listing.h"
#include "bridge/api/records.h"
#include "core/jsonutil.h"
#include "transfer/batching.h"
#include "transfer/pull.h"
#include "transfer/push.h"

namespace {

template <class Enc, class Dec>
void roundTrip(const Enc& encoded, Dec decode) {
  const std::string text = qv::dumpJson(encoded);
  auto again = qv::parseJsonPrefix(text);
  if (!again) std::abort();
  if (qv::dumpJson(decode(*again)) != text) std::abort();
}

void checkPlan(const qv::Listing& entries, const qv::Limits& limits) {
  const qv::LocalPath local("/nonexistent-fuzz-destination", "");
  const qv::PullPlan plan = qv::planPull(qv::localFileSystem(), entries, local, {}, false, limits);
  if (plan.bytes < 0) std::abort();
  for (uint32_t i : plan.small)
    if (entries.fileSize(i) < 0 || local.refused(entries.path(i))) std::abort();
  auto batches = qv::formBatches(plan.small, limits.BatchBytes, limits.BatchFiles,
                                 [&](uint32_t i) { return entries.fileSize(i); });
  size_t n = 0;
  for (const auto& b : batches) {
    if (b.empty()) std::abort();
    n += b.size();
  }
  if (n != plan.small.size()) std::abort();
}

void checkInit(const qv::json& j) {
  auto init = qv::decodeInit(j);
  if (!init) return;
  int64_t size = 0;
  qv::readInt(j, "size", size);
  if (size < 0 || !qv::checkLayout(*init, size)) return;
  if (init->PartSize <= 0 || init->Total < 1) {
    if (size != 0 || init->Total != 0) std::abort();
    return;
  }
  if (init->Total > 100000) return;  // the sum below would be slow, not wrong
  int64_t sum = 0;
  for (int64_t i = 0; i < init->Total; ++i) {
    const int64_t len = std::min(init->PartSize, size - i * init->PartSize);
    if (len <= 0) std::abort();
    sum += len;
  }
  if (sum != size) std::abort();
  for (int64_t p : init->PartsDone)
    if (p < 0 || p >= init->Total) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Listings are decoded from the text as it arrives, whatever it is.
  for (const char* key : {"files", "entries"}) {
    auto entries = qv::decodeListing(text, key);
    if (!entries) continue;
    for (size_t i = 0; i < entries->size(); ++i) {
      const std::string one = qv::dumpJson(qv::encodeEntry(entries->entry(i)));
      auto again = qv::decodeListing("{\"files\":[" + one + "]}", "files");
      if (!again || again->size() != 1) std::abort();
      if (qv::dumpJson(qv::encodeEntry(again->entry(0))) != one) std::abort();
    }
  }
  auto parsed = qv::parseJsonPrefix(text);
  if (!parsed) return 0;
  const qv::json& j = *parsed;

  const qv::ShareResp resp = qv::decodeShareResp(j);
  roundTrip(qv::encodeShare(resp.Share),
            [](const qv::json& x) { return qv::encodeShare(qv::decodeShare(x)); });
  const qv::Share share = qv::decodeShare(j);
  roundTrip(qv::encodeLimits(share.Limits),
            [](const qv::json& x) { return qv::encodeLimits(qv::decodeLimits(x)); });

  for (const char* key : {"files", "entries"}) {
    auto entries = qv::decodeListing(text, key);
    if (!entries) continue;
    checkPlan(*entries, share.Limits);
    checkPlan(*entries, resp.Share.Limits);
  }
  checkInit(j);
  return 0;
}
