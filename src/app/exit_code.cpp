/*
 * Turns a command's Status into the process exit code and its Error into one printable line.
 * Success is tested first, then the interrupt, then the error's kind.
 */
#include "app/exit_code.h"

#include "core/quote.h"

namespace qv {

ExitCode exitCode(const Status& st, bool interrupted) {
  if (st) return ExitCode::ok;
  if (interrupted) return ExitCode::interrupted;
  switch (st.error().kind()) {
    case ErrorKind::filesFailed:
      return ExitCode::filesFailed;
    case ErrorKind::general:
    case ErrorKind::usage:
    case ErrorKind::cancelled:  // a cancellation of the command's own, not the user's interrupt
    case ErrorKind::bridge:
    case ErrorKind::local:
      return ExitCode::error;
  }
  // A kind without a case above still exits as a failure.
  return ExitCode::error;
}

std::string errorLine(const Error& e) {
  return "error: " + escapeControls(e.message()) + "\n";
}

}  // namespace qv
