/*
 * Names the system and processor the program was compiled for, chosen by the preprocessor: a
 * 32-bit x86 build reports "386" even on a 64-bit machine.
 */
#include "platform/sysinfo.h"

namespace qv {

const char* buildOs() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

const char* buildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace qv
