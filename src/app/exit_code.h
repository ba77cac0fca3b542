#pragma once
// The process's exit codes and the one mapping from a command's result to
// them. The entry uses it; so do the tests that run commands in-process.
#include <string>

#include "core/error.h"

namespace qv {

enum class ExitCode : int {
  ok = 0,
  error = 1,        // any error, wrong command lines included
  filesFailed = 2,  // the run went through, some files did not; a rerun resumes
  interrupted = 130,
};

// ok on success, whether or not the run was interrupted: a command that
// finished before it noticed the interrupt has done its work. A failure of a
// run whose stop token fired is `interrupted` whatever the error says (it is
// most often the interrupt itself, seen as a cut request or a cancelled
// wait). Otherwise the error's kind decides.
ExitCode exitCode(const Status& st, bool interrupted);

// The line the entry writes on standard error for a failed command:
// "error: <message>\n". The message can carry the bridge's text (its error
// answers, names, addresses it redirected to), so its control characters
// are escaped.
std::string errorLine(const Error& e);

}  // namespace qv
