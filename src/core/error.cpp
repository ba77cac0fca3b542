#include "core/error.h"

#include <cstring>

namespace qv {

std::string ApiError::error() const {
  return fmt::format("{} (HTTP {})", Message, Status);
}

Error Error::cancelled() {
  return Error("interrupted", ErrorKind::cancelled);
}

Error Error::api(ApiError a) {
  Error e(a.error(), ErrorKind::bridge);
  e.api_ = std::make_shared<const ApiError>(std::move(a));
  return e;
}

Error Error::usage(std::string message) {
  return Error(std::move(message), ErrorKind::usage);
}

Error Error::filesFailed(int64_t n) {
  return Error(fmt::format("transfer finished with {} failed files", n), ErrorKind::filesFailed);
}

Error Error::filesNotMatching(int64_t n) {
  return Error(fmt::format("transfer finished with {} files not matching", n),
               ErrorKind::filesFailed);
}

Error Error::local(std::string message, int e) {
  return Error(std::move(message), ErrorKind::local, e);
}

Error Error::wrap(std::string_view prefix) const {
  Error e = *this;
  e.message_ = std::string(prefix) + message_;
  return e;
}

std::string errnoText(int e) {
  // Both C libraries the program is built with keep the text of an unknown
  // value in a buffer of the calling thread, and the others in constant
  // strings: strerror is safe to call from any thread there.
  return std::string(std::strerror(e));
}

Error sysError(std::string_view what, int e) {
  Error out(fmt::format("{}: {}", what, errnoText(e)), ErrorKind::local);
  out.errno_ = e;
  return out;
}

}  // namespace qv
