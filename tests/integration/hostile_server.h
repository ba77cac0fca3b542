#pragma once
// A scripted bridge for tests of hostile or broken answers: a scripted
// server on 127.0.0.1 whose routes a test sets and a client for it, and a
// meter of this process's peak memory for the tests that must show an
// endless body costs no more than a bounded amount.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "bridge/client.h"
#include "support/scripted_server.h"

namespace hostile {

namespace http = devbridge::http;

inline constexpr const char* kToken = "qvb_hostile_0000000";

class ScriptedBridge : public qvtest::ScriptedServer {
 public:
  std::shared_ptr<qv::Client> client(qv::HttpOptions o = {},
                                     size_t maxAnswer = qv::kMaxJsonAnswer) const {
    return std::make_shared<qv::Client>(qv::Config{url(), kToken, ""}, o, maxAnswer);
  }
};

// This process's resident memory, from /proc/self/status, in bytes.
inline int64_t statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  int64_t v = -1;
  while (in >> k) {
    if (k == key) {
      in >> v;
      break;
    }
    std::getline(in, k);
  }
  return v * 1024;
}

// Peak resident memory since the meter was reset: writing 5 to
// /proc/self/clear_refs starts the peak (VmHWM) afresh at the present size.
// Where that is refused the peak of the whole run is read instead, which can
// only hide growth; prove() fails the test then rather than let it pass.
class PeakMeter {
 public:
  void reset() {
    std::ofstream("/proc/self/clear_refs") << "5";
    base_ = statusKb("VmRSS:");
  }
  int64_t growth() const { return statusKb("VmHWM:") - base_; }

  // Shows that the meter sees what this process touches: 128 MiB written
  // must show as growth.
  void prove() {
    reset();
    constexpr size_t kBlock = size_t(128) << 20;
    {
      std::unique_ptr<char[]> block(new char[kBlock]);
      for (size_t i = 0; i < kBlock; i += 4096) block[i] = static_cast<char>(i);
      ASSERT_GE(growth(), static_cast<int64_t>(kBlock) * 9 / 10)
          << "the peak-memory meter does not see this process's memory";
    }
  }

 private:
  int64_t base_ = 0;
};

}  // namespace hostile
