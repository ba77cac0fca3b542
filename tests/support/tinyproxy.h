#pragma once
// tinyproxy as a forward proxy for a test: a configuration in the test's
// folder, one process in the foreground on 127.0.0.1 and a picked port,
// stopped by its pid. Its log tells which tunnels (CONNECT) it opened.
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/child_process.h"

namespace qvtest {

class Tinyproxy {
 public:
  explicit Tinyproxy(std::filesystem::path dir);
  ~Tinyproxy();  // stop()
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  // Starts it and waits until it accepts connections. The error names what
  // to install when tinyproxy is missing.
  qv::Status start();
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", as https_proxy takes it.
  std::string url() const;
  // The targets of the CONNECT requests it received, in order
  // ("127.0.0.1:8443").
  std::vector<std::string> tunnels() const;
  // Every request it received, tunnels included, as "METHOD TARGET"
  // ("GET http://127.0.0.1:8080/api/share", "CONNECT 127.0.0.1:8443").
  std::vector<std::string> requests() const;
  // "tinyproxy 1.11.1" as the installed program reports it.
  static std::string version();

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  ChildProcess proc_;
};

}  // namespace qvtest
