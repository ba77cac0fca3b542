#include "core/error.h"

#include <cstring>

namespace qv {

std::string ApiError::error() const {
  return fmt::format("{} (HTTP {})", Message, Status);
}

Error Error::cancelled() {
  Error e("context canceled");
  e.cancelled_ = true;
  return e;
}

Error Error::api(ApiError a) {
  Error e(a.error());
  e.api_ = std::make_shared<const ApiError>(std::move(a));
  return e;
}

Error Error::wrap(std::string_view prefix) const {
  Error e = *this;
  e.message_ = std::string(prefix) + message_;
  return e;
}

std::string errnoText(int e) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return std::string(strerror_r(e, buf, sizeof buf));
}

Error sysError(std::string_view what, int e) {
  Error out(fmt::format("{}: {}", what, errnoText(e)));
  out.errno_ = e;
  return out;
}

}  // namespace qv
