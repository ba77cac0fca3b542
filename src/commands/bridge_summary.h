#pragma once
// The human-readable summary of a bridge account.
#include <string>

#include "bridge/api/records.h"
#include "core/textutil.h"

namespace qv {

// The summary's text as of now (the clock decides the days left).
std::string formatBridge(const std::string& label, const std::string& url, const Share& s,
                         SysTime now);

// Writes the summary to standard output. Never fails.
void printBridge(const std::string& label, const std::string& url, const Share& s);

// "  transfer       parts of ... parallel streams\n"
std::string formatTransferLine(const Limits& l);

}  // namespace qv
