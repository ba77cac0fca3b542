#pragma once
// A reader on the data path of a transfer (a file range being uploaded, a
// response body being downloaded) that charges the command's limiter for
// every chunk it delivers and tells a callback how many bytes went by.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "core/error.h"
#include "engine/limiter.h"

namespace qv {

// Places up to len bytes in buf and returns how many; 0 means end of data.
using ByteSource = std::function<Result<size_t>(char* buf, size_t len)>;

class LimitedReader {
 public:
  // The most a single read asks of the wrapped reader.
  static constexpr size_t kMaxRead = 262144;

  // l and cb may be absent (null / empty): no limit, no count.
  LimitedReader(ByteSource r, Limiter* l, std::stop_token st, std::function<void(int64_t)> cb = {});

  // Reads at most kMaxRead bytes from the wrapped reader; when it delivered
  // n > 0 bytes, charges n to the limiter (the bytes are read first and then
  // held back, so the cap paces the consumer), then calls the callback with n.
  // Errors and end of data pass through unchanged and charge nothing. When
  // the token is cancelled during the charge the bytes read are still
  // returned; the transfer ends on its own check of the token.
  Result<size_t> read(char* buf, size_t len);

 private:
  ByteSource r_;
  Limiter* l_;
  std::stop_token st_;
  std::function<void(int64_t)> cb_;
};

}  // namespace qv
