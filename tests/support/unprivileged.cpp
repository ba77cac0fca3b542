/*
 * Runs a callback directly, or, for root, in a forked child whose exit status carries the result
 * back.
 */
#include "support/unprivileged.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace qvtest {

void runUnprivileged(const std::function<void()>& f) {
  if (::geteuid() != 0) {
    f();
    return;
  }
  // Output still buffered at the fork would be copied into the child and printed twice.
  fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    f();
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "checks failed in the unprivileged child (see above)";
}

}  // namespace qvtest
