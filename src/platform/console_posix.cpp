#include <cstring>

#include "platform/console.h"

namespace qv {
namespace {

// The argument vector main was given: its strings are the memory the
// system shows as the process's command line.
int gArgc = 0;
char** gArgv = nullptr;

}  // namespace

void prepareConsole() {}

std::vector<std::string> commandArgs(int argc, char** argv) {
  gArgc = argc;
  gArgv = argv;
  return std::vector<std::string>(argv, argv + argc);
}

void hideInCommandLine(std::string_view secret) {
  if (secret.size() < 4) return;
  for (int i = 0; i < gArgc && gArgv != nullptr; ++i) {
    char* a = gArgv[i];
    if (a == nullptr) continue;
    const size_t n = std::strlen(a);
    // Overwritten in place, same length: the strings lie back to back, and
    // what follows one must not move.
    for (size_t at = 0; at + secret.size() <= n;) {
      if (std::memcmp(a + at, secret.data(), secret.size()) == 0) {
        std::memset(a + at, '*', secret.size());
        at += secret.size();
      } else {
        ++at;
      }
    }
  }
}

}  // namespace qv
