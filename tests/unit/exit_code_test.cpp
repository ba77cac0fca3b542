// The kinds errors carry and the one mapping from a command's result to the
// process's exit code.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "app/exit_code.h"
#include "core/error.h"

namespace qv {
namespace {

TEST(ErrorKind, NamedConstructorsSetItAndWrapKeepsIt) {
  struct Case {
    const char* name;
    Error e;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"plain", Error("no token"), ErrorKind::general, "no token"},
      {"usage", Error::usage("unknown option -x"), ErrorKind::usage, "unknown option -x"},
      {"cancelled", Error::cancelled(), ErrorKind::cancelled, "interrupted"},
      {"files failed", Error::filesFailed(3), ErrorKind::filesFailed,
       "transfer finished with 3 failed files"},
      {"files not matching", Error::filesNotMatching(12), ErrorKind::filesFailed,
       "transfer finished with 12 files not matching"},
      {"bridge", Error::api({.Status = 503, .Message = "busy"}), ErrorKind::bridge,
       "busy (HTTP 503)"},
      {"local", sysError("open /x", ENOENT), ErrorKind::local,
       "open /x: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.e.kind(), c.kind);
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.isCancelled(), c.kind == ErrorKind::cancelled);
    const Error w = c.e.wrap("plan: ");
    EXPECT_EQ(w.kind(), c.kind);
    EXPECT_EQ(w.message(), "plan: " + c.message);
    EXPECT_EQ(w.isCancelled(), c.kind == ErrorKind::cancelled);
    ASSERT_EQ(w.apiError() != nullptr, c.kind == ErrorKind::bridge);
    if (w.apiError() != nullptr) {
      EXPECT_EQ(w.apiError()->Status, 503);
    }
  }
}

// The numbers are what scripts rely on (the usage text documents them).
TEST(ExitCode, Table) {
  struct Case {
    const char* name;
    Status st;
    bool interrupted;
    int want;
  } cases[] = {
      {"success", Status{}, false, 0},
      {"success after an interrupt", Status{}, true, 0},
      {"plain error", err("no token"), false, 1},
      {"usage error", err(Error::usage("unknown option -x")), false, 1},
      {"bridge error", err(Error::api({.Status = 500, .Message = "boom"})), false, 1},
      {"local error", err(sysError("open /x", EACCES)), false, 1},
      // A cancellation that no interrupt caused is an error like any other.
      {"cancelled, not interrupted", err(Error::cancelled()), false, 1},
      {"files failed", err(Error::filesFailed(4)), false, 2},
      {"files not matching", err(Error::filesNotMatching(1)), false, 2},
      {"files failed, wrapped", err(Error::filesFailed(4).wrap("pull: ")), false, 2},
      // A text that looks like the failed-files one does not make the kind.
      {"look-alike text", err("transfer finished with 4 failed files"), false, 1},
      // Once the stop token fired, any failure is the interrupt's.
      {"plain error, interrupted", err("no token"), true, 130},
      {"usage error, interrupted", err(Error::usage("unknown option -x")), true, 130},
      {"cancelled, interrupted", err(Error::cancelled()), true, 130},
      {"files failed, interrupted", err(Error::filesFailed(4)), true, 130},
      {"bridge error, interrupted", err(Error::api({.Status = 500, .Message = "boom"})), true, 130},
      {"local error, interrupted", err(sysError("write /x", ENOSPC)), true, 130},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(exitCode(c.st, c.interrupted)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv
