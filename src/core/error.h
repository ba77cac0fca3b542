#pragma once
// Errors are values. An Error carries the text the user sees after "error:",
// optionally the bridge's answer details (ApiError), and whether it is the
// cancellation error. Exceptions never cross a module boundary.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qv {

// An answer of the bridge with status 400 or more.
struct ApiError {
  int64_t Status = 0;
  std::string Message;
  bool Passcode = false;
  std::chrono::seconds Retry{0};

  // "%s (HTTP %d)"
  std::string error() const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  static Error cancelled();
  static Error api(ApiError e);

  const std::string& message() const { return message_; }
  bool isCancelled() const { return cancelled_; }
  // The bridge answer this error is or wraps; null when it is none.
  const ApiError* apiError() const { return api_.get(); }
  // The errno value of a system call's failure (sysError); 0 for others.
  int sysErrno() const { return errno_; }

  // "prefix" + message, keeping the wrapped ApiError and the cancellation flag
  // (like Go's %w).
  Error wrap(std::string_view prefix) const;

  friend Error sysError(std::string_view what, int e);

 private:
  std::string message_;
  bool cancelled_ = false;
  int errno_ = 0;
  std::shared_ptr<const ApiError> api_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> err(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> err(Error e) {
  return std::unexpected<Error>(std::move(e));
}

template <class... Args>
std::unexpected<Error> errf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// The OS error text for errno value e, e.g. "No such file or directory".
std::string errnoText(int e);
// "<what>: <strerror(e)>", the usual form of a file-system error; e is kept
// as its sysErrno().
Error sysError(std::string_view what, int e);

}  // namespace qv
