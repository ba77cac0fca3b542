#pragma once
// The process's console and command line, as the rest of the program
// expects them: UTF-8 text both ways, and the terminal sequences of the
// progress line ("\r", "\033[K") understood.
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Sets the console up before anything is written (Windows: UTF-8 output
// and virtual terminal processing; nothing elsewhere).
void prepareConsole();

// The command line's words in UTF-8 (Windows hands them over in UTF-16;
// elsewhere they are argv as given).
std::vector<std::string> commandArgs(int argc, char** argv);

// Overwrites every occurrence of `secret` in the process's own command line
// (the one commandArgs was given), so that other users who list processes
// (ps, /proc/<pid>/cmdline) no longer see it. The words commandArgs
// returned are copies and keep it. Only what the system shows others is
// changed; a secret shorter than 4 bytes is left alone (it would hide
// ordinary words).
void hideInCommandLine(std::string_view secret);

}  // namespace qv
