/*
 * Turns the JSON text of an accounts file into checked accounts, and supplies the built-in demo
 * account and the default share and limits. loadAccounts reads the file and hands its text to
 * parseAccounts, which passes each array element to parseOne. There the entry's share keys are
 * laid over the defaults before the share is checked, so the checks see the merged record. The
 * first bad entry fails the whole load and no partial list comes back.
 */
#include "devbridge/accounts.h"

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "devbridge/store/paths.h"

namespace devbridge {

Account demoAccount() {
  Account a;
  a.token = kDemoToken;
  a.label = "demo workstation";
  a.share.ID = "demo";
  a.share.Name = "Demo data bridge";
  a.share.Partner = "Example Partner Ltd";
  a.share.Direction = "both";
  a.share.Message = "Welcome to the local demo bridge.";
  return a;
}

qv::Limits defaultLimits() {
  return {.PartSize = 8 << 20,
          .LargeFile = 16 << 20,
          .BatchBytes = 32 << 20,
          .BatchFiles = 1000,
          .Streams = 6};
}

qv::Share defaultShare() {
  qv::Share s;
  s.ID = "demo";
  s.Name = "Demo bridge";
  s.Direction = "both";
  s.Status = "open";
  s.Limits = defaultLimits();
  return s;
}

// Directions are seen from the bridge: "in" takes files from the partner. Any value other than
// "in", "out" and "both" grants neither upload nor download.
bool canUpload(const qv::Share& s) {
  return s.Direction == "in" || s.Direction == "both";
}

bool canDownload(const qv::Share& s) {
  return s.Direction == "out" || s.Direction == "both";
}

namespace {

qv::Result<Account> parseOne(const qv::json& j, size_t i) {
  if (!j.is_object()) return qv::errf("accounts[{}]: not an object", i);
  Account a;
  qv::readStr(j, "token", a.token);
  qv::readStr(j, "label", a.label);
  qv::readStr(j, "passcode", a.passcode);
  // A token with the right prefix but fewer than eight characters, such as "qvb_abc", gets the
  // same message.
  if (a.token.rfind("qvb_", 0) != 0 || a.token.size() < 8) {
    return qv::errf("accounts[{}]: the token must begin with \"qvb_\"", i);
  }
  // The file's share keys over the defaults; the counters it may name are
  // the bridge's own and are replaced when it answers.
  if (auto it = j.find("share"); it != j.end() && it->is_object()) qv::mergeShare(*it, a.share);
  // The empty test must come first, as the last one reads ID[0].
  if (a.share.ID.empty() || a.share.ID.find('/') != std::string::npos || !checkPath(a.share.ID) ||
      a.share.ID[0] == '.') {
    return qv::errf("accounts[{}]: share id \"{}\" is not a plain name", i, a.share.ID);
  }
  if (a.share.Limits.PartSize <= 0) return qv::errf("accounts[{}]: part_size must be positive", i);
  return a;
}

}  // namespace

qv::Result<std::vector<Account>> parseAccounts(std::string_view text) {
  qv::json j;
  try {
    j = qv::json::parse(text);
  } catch (const std::exception& e) {
    return qv::errf("accounts: {}", e.what());
  }
  if (j.is_object() && j.contains("accounts")) j = j["accounts"];
  if (!j.is_array()) return qv::err("accounts: expected an array of accounts");
  std::vector<Account> out;
  std::set<std::string> tokens, ids;
  for (size_t i = 0; i < j.size(); ++i) {
    auto a = parseOne(j[i], i);
    if (!a) return std::unexpected(a.error());
    if (!tokens.insert(a->token).second) return qv::errf("accounts[{}]: token used twice", i);
    // Entries without a share object keep the default id "demo", so a second such entry is refused
    // here.
    if (!ids.insert(a->share.ID).second)
      return qv::errf("accounts[{}]: share id \"{}\" used twice", i, a->share.ID);
    out.push_back(std::move(*a));
  }
  return out;
}

qv::Result<std::vector<Account>> loadAccounts(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return qv::errf("cannot read the accounts file {}", file.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return parseAccounts(ss.str());
}

}  // namespace devbridge
