#pragma once
// A scripted bridge for tests of hostile or broken answers: an httplib server
// on 127.0.0.1 whose routes a test sets, with helpers for bodies that never
// end, and a meter of this process's peak memory for the tests that must
// show an endless body costs no more than a bounded amount.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bridge/client.h"

namespace hostile {

inline constexpr const char* kToken = "qvb_hostile_0000000";

class ScriptedBridge {
 public:
  ScriptedBridge() = default;
  ~ScriptedBridge() { stop(); }
  ScriptedBridge(const ScriptedBridge&) = delete;
  ScriptedBridge& operator=(const ScriptedBridge&) = delete;

  // Routes are set on srv before start().
  void start() {
    port_ = srv.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    srv.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::shared_ptr<qv::Client> client(qv::HttpOptions o = {},
                                     size_t maxAnswer = qv::kMaxJsonAnswer) const {
    return std::make_shared<qv::Client>(qv::Config{url(), kToken, ""}, o, maxAnswer);
  }

  // Answers with head, then unit over and over until the client goes away
  // or giveUpAfter bytes went out (far beyond what a client may read of one
  // answer: only a client without bounds gets there). `sent` counts the
  // bytes handed to the connection.
  void endless(httplib::Response& res, std::string head, std::string unit,
               const char* type = "application/json") {
    res.set_chunked_content_provider(type, [this, head = std::move(head), unit = std::move(unit),
                                            first = true](size_t, httplib::DataSink& sink) mutable {
      const std::string& piece = first ? head : unit;
      first = false;
      if (sent.load() > giveUpAfter) {
        sink.done();
        return true;
      }
      // Counted before the write: a client can take a piece and give up
      // before a count made after the write would show it.
      sent.fetch_add(static_cast<int64_t>(piece.size()));
      return sink.write(piece.data(), piece.size());
    });
  }

  int64_t giveUpAfter = int64_t{1} << 30;
  httplib::Server srv;
  std::atomic<int64_t> sent{0};

 private:
  int port_ = 0;
  std::thread thread_;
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
