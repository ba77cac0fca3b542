/*
 * Copies argv unchanged into owned strings; console setup does nothing.
 */
#include "platform/console.h"

namespace qv {

void prepareConsole() {}

std::vector<std::string> commandArgs(int argc, char** argv) {
  // The range stops before argv's terminating null pointer.
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace qv
