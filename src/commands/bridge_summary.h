#pragma once
// The human-readable summary of a bridge account.
#include <string>

#include "bridge/api/records.h"
#include "core/textutil.h"
#include "engine/console_out.h"

namespace qv {

// The summary's text as of now (the clock decides the days left).
std::string formatBridge(const std::string& label, const std::string& url, const Share& s,
                         SysTime now);

// Writes the summary, as of the wall clock's now, to out's standard output.
// Never fails.
void printBridge(ConsoleOut& out, const std::string& label, const std::string& url, const Share& s);

// "  transfer       parts of ... parallel streams\n"
std::string formatTransferLine(const Limits& l);

}  // namespace qv
