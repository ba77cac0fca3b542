#pragma once
// The two console streams behind a small interface, so that tests can capture
// exactly what a reporter writes. Standard output carries results and JSON
// event lines, standard error people's messages and the progress line.
#include <string_view>

namespace qv {

class ConsoleOut {
 public:
  virtual ~ConsoleOut() = default;
  // Write errors are ignored: a failing console must not stop a transfer.
  virtual void out(std::string_view s) = 0;
  virtual void err(std::string_view s) = 0;
};

// The process's standard output and standard error. Each write is flushed, so
// a script reading the JSON lines sees every line when it is written.
ConsoleOut& stdConsole();

}  // namespace qv
