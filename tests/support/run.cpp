/*
 * Forks a child with its three standard streams on pipes, then feeds its input and collects its
 * output in a single poll loop until both outputs reach their end. Only then is the child reaped
 * and its exit status translated. An optional callback runs beside the loop on its own thread.
 */
#include "support/run.h"

#include "support/client_bin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace qvtest {

RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     const RunOptions& o) {
  // A Windows build runs through its launcher, with its configuration
  // folder where the test put the Linux one.
  RunOptions opts = o;
  if (path.ends_with(".exe")) mapConfigHome(opts.env);
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must also drop its copy of in[1]; while it held that write end, its own stdin
    // would never reach end of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(127);
    // Removal comes first, so a name listed in both unsetEnv and env ends up set.
    for (const auto& k : opts.unsetEnv) unsetenv(k.c_str());
    for (const auto& [k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
    execProgram(path, args);
  }
  close(in[0]);
  // As long as the parent held these write ends, the reads below would never see end of file and
  // the loop would not finish.
  close(out[1]);
  close(err[1]);
  std::thread watcher;
  if (o.whileRunning) watcher = std::thread([&o, pid] { o.whileRunning(pid); });
  // Feed stdin and drain both outputs together so that no pipe fills up.
  size_t fed = 0;
  int inFd = in[1];
  if (o.stdinText.empty()) {
    close(inFd);
    inFd = -1;
  }
  RunResult r;
  // A child may exit without reading all its input. With SIGPIPE ignored the write fails instead
  // of killing this process, and feeding stops. The setting stays in force after the return.
  signal(SIGPIPE, SIG_IGN);
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    // A failed poll, for example one interrupted by a signal, is simply tried again.
    if (poll(fds, n, -1) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, o.stdinText.data() + fed, o.stdinText.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        if (w < 0 || fed == o.stdinText.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      bool isOut = fds[i].fd == out[0];
      if (got <= 0) {
        (isOut ? outOpen : errOpen) = false;
      } else {
        (isOut ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  // Still open when both outputs ended before all the input was taken.
  if (inFd >= 0) close(inFd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (watcher.joinable()) watcher.join();
  // A child killed by SIGKILL (9) yields 137.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace qvtest
