#pragma once
// A console that keeps what a command wrote, for tests that assert on it.
#include <mutex>
#include <string>
#include <string_view>

#include "engine/console_out.h"

namespace qvtest {

class CaptureOut final : public qv::ConsoleOut {
 public:
  void out(std::string_view s) override {
    std::lock_guard lk(mu_);
    out_ += s;
  }
  void err(std::string_view s) override {
    std::lock_guard lk(mu_);
    err_ += s;
  }
  std::string outText() {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string errText() {
    std::lock_guard lk(mu_);
    return err_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    out_.clear();
    err_.clear();
  }

 private:
  std::mutex mu_;
  std::string out_, err_;  // guarded by mu_
};

}  // namespace qvtest
