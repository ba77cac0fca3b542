/*
 * Each read fetches one chunk and then blocks in the limiter for the bytes really delivered, so a
 * short read costs only what it brought.
 */
#include "engine/limited_reader.h"

#include <algorithm>
#include <utility>

namespace qv {

LimitedReader::LimitedReader(ByteSource r, Limiter* l, std::stop_token st,
                             std::function<void(int64_t)> cb)
    : r_(std::move(r)), l_(l), st_(std::move(st)), cb_(std::move(cb)) {}

Result<size_t> LimitedReader::read(char* buf, size_t len) {
  Result<size_t> got = r_(buf, std::min(len, kMaxRead));
  if (!got || *got == 0) return got;
  const auto n = static_cast<int64_t>(*got);
  if (l_) l_->wait(st_, n);
  if (cb_) cb_(n);
  return got;
}

}  // namespace qv
