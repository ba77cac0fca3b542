#include "devbridge/store/box.h"

#include <chrono>

namespace devbridge {

qv::SysTime sysTime(const struct timespec& t) {
  return qv::SysTime(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

int64_t nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string_view boxName(Box b) {
  return b == Box::in ? "in" : "out";
}

std::optional<Box> parseBox(std::string_view s) {
  if (s == "in") return Box::in;
  if (s == "out") return Box::out;
  return std::nullopt;
}

qv::Error httpError(int status, std::string message) {
  return qv::Error::api(qv::ApiError{.Status = status, .Message = std::move(message)});
}

}  // namespace devbridge
