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
#include "core/jsonutil.h"

namespace devbridge {

struct Limits {
  int64_t partSize = 8 << 20;
  int64_t largeFile = 16 << 20;
  int64_t batchBytes = 32 << 20;
  int64_t batchFiles = 1000;
  int64_t streams = 6;
};

struct ShareInfo {
  std::string id = "demo";
  std::string name = "Demo bridge";
  std::string partner;
  std::string direction = "both";  // "in", "out" or "both"
  std::string message;
  std::string status = "open";
  std::optional<std::string> expiresAt;  // RFC 3339; none: no closing date
  int64_t quotaBytes = 0;                // 0 or less: none
  int64_t maxFiles = 0;                  // 0 or less: none
  int64_t maxDownloadBytes = 0;          // shown only; not enforced
  Limits limits;

  bool canUpload() const { return direction == "in" || direction == "both"; }
  bool canDownload() const { return direction == "out" || direction == "both"; }
};

struct Account {
  std::string token;     // "qvb_..."; never logged
  std::string label;     // the credential's name
  std::string passcode;  // empty: none asked
  ShareInfo share;
};

constexpr const char* kDemoToken = "qvb_demo_0123456789abcdef";

// The demo account (same as tools/devbridge/demo-accounts.json).
Account demoAccount();

// Parses the accounts file's text. Tokens must begin with "qvb_" and be
// unique; share ids must be unique plain names (they name the folder).
qv::Result<std::vector<Account>> parseAccounts(std::string_view text);
qv::Result<std::vector<Account>> loadAccounts(const std::filesystem::path& file);

// The limits as the client's record, and in field order as JSON.
qv::Limits wireLimits(const Limits& l);
qv::ojson limitsJson(const Limits& l);

}  // namespace devbridge
