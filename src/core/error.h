#pragma once
// Errors are values. An Error carries the text the user sees after "error:",
// its kind, and optionally the bridge's answer details (ApiError).
// Exceptions never cross a module boundary.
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

// What an error is, as far as the exit code and the callers' decisions go.
// Only the named constructors below set a kind other than `general`.
enum class ErrorKind {
  general,
  usage,        // the command line is wrong: a missing argument, an unknown option
  cancelled,    // the stop token fired
  filesFailed,  // the run went through but some files did not
  bridge,       // the bridge answered with an error status
  local,        // the operating system refused a file-system call
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  static Error cancelled();
  static Error api(ApiError e);
  static Error usage(std::string message);
  // "transfer finished with N failed files"
  static Error filesFailed(int64_t n);
  // "transfer finished with N files not matching" (verify), of kind
  // filesFailed.
  static Error filesNotMatching(int64_t n);
  // A file-system refusal told in words of its own (a link on the way, a
  // file where a folder should be); of kind local, with e as its sysErrno().
  static Error local(std::string message, int e);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool isCancelled() const { return kind_ == ErrorKind::cancelled; }
  // The bridge answer this error is or wraps; null when it is none.
  const ApiError* apiError() const { return api_.get(); }
  // The errno value of a system call's failure (sysError); 0 for others.
  int sysErrno() const { return errno_; }

  // "prefix" + message, keeping the kind and the wrapped ApiError.
  Error wrap(std::string_view prefix) const;

 private:
  friend Error sysError(std::string_view what, int e);
  Error(std::string message, ErrorKind kind, int e)
      : message_(std::move(message)), kind_(kind), errno_(e) {}
  Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

  std::string message_;
  ErrorKind kind_ = ErrorKind::general;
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
// "<what>: <strerror(e)>", the usual form of a file-system error; of kind
// local, with e kept as its sysErrno().
Error sysError(std::string_view what, int e);

}  // namespace qv
