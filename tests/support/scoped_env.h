#pragma once
// Sets an environment variable for the life of the object (unset when
// value is nothing) and puts back what was there. Changed only while no
// request is in flight: libcurl reads the proxy and CA variables per request.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace qvtest {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v)
      ::setenv(name_.c_str(), v->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace qvtest
