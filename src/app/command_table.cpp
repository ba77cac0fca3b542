/*
 * Command words are resolved by a linear scan over one constant table, which the usage text walks
 * too, so a row added here is both runnable and, given a summary, listed.
 */
#include "app/command_table.h"

namespace qv {
std::span<const Command> commandTable() {
  static constexpr Command kTable[] = {
      {"login", cmdLogin, "<token>",
       "remember your bridge token (asks for the passcode if the bridge has one)"},
      {"logout", cmdLogout, "", ""},
      {"push", cmdPush, "<folder|file> [options]", "send data over the bridge"},
      {"pull", cmdPull, "<folder> [options]", "fetch the data prepared for you into <folder>"},
      {"ls", cmdLs, "[path]", "list what is on the bridge"},
      {"status", cmdStatus, "", "what the bridge allows and how much is used"},
      {"verify", cmdVerify, "<folder>", "compare a local folder with the bridge, byte for byte"},
      {"update", cmdUpdate, "", "install the newest version"},
  };
  // The array is static, so this span and the pointers findCommand returns stay valid after the
  // call.
  return kTable;
}

const Command* findCommand(std::string_view word) {
  for (const auto& c : commandTable())
    if (c.word == word) return &c;
  return nullptr;
}

}  // namespace qv
