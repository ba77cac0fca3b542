#pragma once
// Runs a program as a user would and captures what it wrote.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qvtest {

struct RunResult {
  int exitCode = -1;  // 128 + signal when killed by a signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the environment
  std::vector<std::string> unsetEnv;
  std::string stdinText;
  std::string cwd;
  // Called on a thread of its own with the child's pid once it runs (to send
  // it signals); joined before runProgram returns.
  std::function<void(int pid)> whileRunning;
};

RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     const RunOptions& o = {});

}  // namespace qvtest
