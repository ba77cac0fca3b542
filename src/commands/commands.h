#pragma once
// Command handlers. Each takes the run's stop token (fired by an interrupt)
// and the words after the command's own, and returns an error value, empty on
// success; main alone prints errors and maps them to exit codes.
#include <stop_token>
#include <string>

#include "bridge/api/listing.h"
#include "bridge/api/records.h"
#include "core/error.h"
#include "core/opts.h"

namespace qv {

Status cmdStatus(std::stop_token st, const Args& args);
Status cmdLogin(std::stop_token st, const Args& args);
Status cmdLogout(std::stop_token st, const Args& args);
Status cmdLs(std::stop_token st, const Args& args);
Status cmdUpdate(std::stop_token st, const Args& args);
Status cmdPush(std::stop_token st, const Args& args);
Status cmdPull(std::stop_token st, const Args& args);
Status cmdVerify(std::stop_token st, const Args& args);

// The lines of a listing ("%12s  %s"), or "(empty)".
std::string formatListing(const Listing& entries);

}  // namespace qv
