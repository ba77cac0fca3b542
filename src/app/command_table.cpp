#include "app/command_table.h"

#include <cstdio>

namespace qv {
namespace {

// verify words its mismatch as a plain error; until it makes it with
// Error::filesNotMatching, the exact text is recognised here so that the
// kind, and with it exit code 2, stays what the user has always had.
Status verifyWithKind(std::stop_token st, const Args& args) {
  Status s = cmdVerify(st, args);
  if (s || s.error().kind() != ErrorKind::general) return s;
  long long n = 0;
  if (std::sscanf(s.error().message().c_str(), "transfer finished with %lld", &n) != 1) return s;
  Error kinded = Error::filesNotMatching(n);
  if (kinded.message() != s.error().message()) return s;
  return err(std::move(kinded));
}

}  // namespace

std::span<const Command> commandTable() {
  static constexpr Command kTable[] = {
      {"login", cmdLogin, "<token>",
       "remember your bridge token (asks for the passcode if the bridge has one)"},
      {"logout", cmdLogout, "", ""},
      {"push", cmdPush, "<folder|file> [options]", "send data over the bridge"},
      {"pull", cmdPull, "<folder> [options]", "fetch the data prepared for you into <folder>"},
      {"ls", cmdLs, "[path]", "list what is on the bridge"},
      {"status", cmdStatus, "", "what the bridge allows and how much is used"},
      {"verify", verifyWithKind, "<folder>",
       "compare a local folder with the bridge, byte for byte"},
      {"update", cmdUpdate, "", "install the newest version"},
  };
  return kTable;
}

const Command* findCommand(std::string_view word) {
  for (const auto& c : commandTable())
    if (c.word == word) return &c;
  return nullptr;
}

}  // namespace qv
