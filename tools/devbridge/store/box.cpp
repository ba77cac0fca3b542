/*
 * Turns boxes, times and errors into the forms the rest of the store passes around, keeping no
 * state; an errno of 0 marks an error that came without one.
 */
#include "devbridge/store/box.h"

#include <chrono>

namespace devbridge {

int64_t nanos(qv::SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string_view boxName(Box b) {
  return b == Box::in ? "in" : "out";
}

// Matches the exact lower-case names: "In" or an empty string gives none.
std::optional<Box> parseBox(std::string_view s) {
  if (s == "in") return Box::in;
  if (s == "out") return Box::out;
  return std::nullopt;
}

qv::Error httpError(int status, std::string message) {
  return qv::Error::api(qv::ApiError{.Status = status, .Message = std::move(message)});
}

qv::Error sysErrorAs(std::string_view what, const qv::Error& e) {
  return e.sysErrno() != 0 ? qv::sysError(what, e.sysErrno()) : e;
}

std::string reasonOf(const qv::Error& e) {
  return e.sysErrno() != 0 ? qv::errnoText(e.sysErrno()) : e.message();
}

}  // namespace devbridge
