#pragma once
// Accounts of the local bridge: a token opens one bridge account (its share
// record, limits and an optional passcode). They come from a JSON file, an
// array of {"token", "label", "passcode", "share": {...}}, or from the
// built-in demo account.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/api/records.h"
#include "core/error.h"

namespace devbridge {

// The limits of an account that does not name its own.
qv::Limits defaultLimits();
// The share record of an account before its file or its maker sets any
// field: the demo's id, "both" directions, open, no quota, defaultLimits().
// Its counters (used bytes, files, downloaded bytes) and can_upload /
// can_download are the bridge's to fill in when it answers.
qv::Share defaultShare();

// What the direction lets the partner do.
bool canUpload(const qv::Share& s);
bool canDownload(const qv::Share& s);

struct Account {
  std::string token;     // "qvb_..."; never logged
  std::string label;     // the credential's name
  std::string passcode;  // empty: none asked
  qv::Share share = defaultShare();
};

constexpr const char* kDemoToken = "qvb_demo_0123456789abcdef";

// The demo account (same as tools/devbridge/demo-accounts.json).
Account demoAccount();

// Parses the accounts file's text. Tokens must begin with "qvb_" and be
// unique; share ids must be unique plain names (they name the folder).
qv::Result<std::vector<Account>> parseAccounts(std::string_view text);
qv::Result<std::vector<Account>> loadAccounts(const std::filesystem::path& file);

}  // namespace devbridge
