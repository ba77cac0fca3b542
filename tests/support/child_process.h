#pragma once
// A server program of someone else's (nginx, a forward proxy) run in the
// background for a test: started with its output in a file, watched until it
// accepts connections, and stopped by its own pid when the test is over.
#include <chrono>
#include <string>
#include <vector>

namespace qvtest {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // stop()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs path with args; standard output and standard error go to logFile,
  // standard input is /dev/null and no other descriptor of the test is
  // inherited. False when the process could not be made.
  bool start(const std::string& path, const std::vector<std::string>& args,
             const std::string& logFile);
  // True while the process has not ended (an ended one is reaped here).
  bool running();
  // SIGTERM, then SIGKILL when it has not ended after the grace time; waits
  // for it. Safe to call twice.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  bool ended_ = true;
};

// Waits until something accepts TCP connections at host:port while the
// process runs. False when it ended or the time ran out.
bool waitListening(ChildProcess& p, const std::string& host, int port,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// A TCP port that was free on host a moment ago (the kernel's pick).
int freePort(const std::string& host = "127.0.0.1");

// The full path of a program found in PATH, /usr/sbin or /usr/bin; empty
// when it is not installed.
std::string findProgram(const std::string& name);

}  // namespace qvtest
