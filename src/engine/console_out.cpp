/*
 * Hands each string to C stdio as one fwrite followed by an fflush, both results dropped, through
 * a single object built on first use.
 */
#include "engine/console_out.h"

#include <cstdio>

namespace qv {
namespace {

class StdConsole final : public ConsoleOut {
 public:
  void out(std::string_view s) override { write(stdout, s); }
  void err(std::string_view s) override { write(stderr, s); }

 private:
  static void write(FILE* f, std::string_view s) {
    (void)std::fwrite(s.data(), 1, s.size(), f);
    (void)std::fflush(f);
  }
};

}  // namespace

ConsoleOut& stdConsole() {
  static StdConsole c;
  return c;
}

}  // namespace qv
