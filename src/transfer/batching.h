#pragma once
// Grouping of small files into batches, shared by push and pull.
#include <cstdint>
#include <vector>

namespace qv {

// Groups items in order. Before an item is added, the current batch is closed
// when it is not empty and either its byte sum plus the item's size exceeds
// maxBytes or it already holds maxFiles items. So an item larger than
// maxBytes still travels, in a batch of its own, and maxFiles <= 0 gives one
// item per batch.
template <class T, class SizeOf>
std::vector<std::vector<T>> formBatches(const std::vector<T>& items, int64_t maxBytes,
                                        int64_t maxFiles, SizeOf sizeOf) {
  std::vector<std::vector<T>> out;
  std::vector<T> cur;
  int64_t sum = 0;
  for (const auto& it : items) {
    int64_t sz = sizeOf(it);
    // Sizes may come from the bridge: a sum past 64 bits exceeds any bound.
    int64_t next = 0;
    const bool over = __builtin_add_overflow(sum, sz, &next) || next > maxBytes;
    if (!cur.empty() && (over || static_cast<int64_t>(cur.size()) >= maxFiles)) {
      out.push_back(std::move(cur));
      cur.clear();
      sum = 0;
    }
    cur.push_back(it);
    sum += sz;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace qv
