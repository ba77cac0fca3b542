/*
 * Runs a server program by fork and exec and follows it by polling. pid_ and ended_ carry the
 * state: start() sets both, running() sets ended_ once it has reaped the child, and stop() asks
 * running() before each signal so that a reaped pid, which the kernel may give to another process,
 * is not signalled. waitListening() also asks running() on each turn, so a server that dies early
 * ends the wait at once.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

namespace qvtest {

ChildProcess::~ChildProcess() {
  stop();
}

bool ChildProcess::start(const std::string& path, const std::vector<std::string>& args,
                         const std::string& logFile) {
  // pid_ has room for one child, so an earlier one is ended first.
  stop();
  // argv points into these strings, so words must not change after the loop. Both are built before
  // the fork because a child of a threaded process should not allocate memory.
  std::vector<std::string> words{path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Append mode keeps what an earlier run logged. The copies that dup2 makes do not carry
  // O_CLOEXEC, so they stay open across the exec.
  const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    return false;
  }
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) _exit(127);
    // The test's sockets (the local bridge's listener among them) must not
    // live on in the server.
    ::close_range(3, ~0U, 0);
    ::execv(path.c_str(), argv.data());
    // Reached only when execv failed. start() still returns true then; the failure shows as a
    // process that has ended.
    _exit(127);
  }
  ::close(out);
  pid_ = pid;
  ended_ = false;
  return true;
}

bool ChildProcess::running() {
  if (ended_) return false;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child lives, and its pid once, when it is reaped.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
  return !ended_;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this wait needs no time limit.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ended_ = true;
}

namespace {

bool connects(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool waitListening(ChildProcess& p, const std::string& host, int port,
                   std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (!p.running()) return false;
    if (connects(host, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int freePort(const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  int port = 0;
  // The port in the address is still 0, which lets the kernel pick one; getsockname then reads the
  // pick. A failure of either call leaves the result 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string findProgram(const std::string& name) {
  std::string dirs = "/usr/sbin:/usr/bin:/sbin:/bin";
  // PATH comes first, so its programs win over those in the fixed folders.
  if (const char* p = std::getenv("PATH"); p && *p) dirs = std::string(p) + ":" + dirs;
  std::stringstream ss(dirs);
  for (std::string d; std::getline(ss, d, ':');) {
    // An empty PATH element, which a shell takes as the current folder, is passed over.
    if (d.empty()) continue;
    const std::string full = d + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

}  // namespace qvtest
