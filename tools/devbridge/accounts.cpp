#include "devbridge/accounts.h"

#include "bridge/api/records.h"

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
  a.share.id = "demo";
  a.share.name = "Demo data bridge";
  a.share.partner = "Example Partner Ltd";
  a.share.direction = "both";
  a.share.message = "Welcome to the local demo bridge.";
  return a;
}

qv::Limits wireLimits(const Limits& l) {
  return {l.partSize, l.largeFile, l.batchBytes, l.batchFiles, l.streams};
}

qv::ojson limitsJson(const Limits& l) {
  return qv::encodeLimits(wireLimits(l));
}

namespace {

qv::Result<Account> parseOne(const qv::json& j, size_t i) {
  if (!j.is_object()) return qv::errf("accounts[{}]: not an object", i);
  Account a;
  qv::readStr(j, "token", a.token);
  qv::readStr(j, "label", a.label);
  qv::readStr(j, "passcode", a.passcode);
  if (a.token.rfind("qvb_", 0) != 0 || a.token.size() < 8) {
    return qv::errf("accounts[{}]: the token must begin with \"qvb_\"", i);
  }
  auto it = j.find("share");
  if (it != j.end() && it->is_object()) {
    const auto& s = *it;
    ShareInfo& sh = a.share;
    qv::readStr(s, "id", sh.id);
    qv::readStr(s, "name", sh.name);
    qv::readStr(s, "partner", sh.partner);
    qv::readStr(s, "direction", sh.direction);
    qv::readStr(s, "message", sh.message);
    qv::readStr(s, "status", sh.status);
    if (auto e = s.find("expires_at"); e != s.end() && e->is_string())
      sh.expiresAt = e->get<std::string>();
    qv::readInt(s, "quota_bytes", sh.quotaBytes);
    qv::readInt(s, "max_files", sh.maxFiles);
    qv::readInt(s, "max_download_bytes", sh.maxDownloadBytes);
    if (auto l = s.find("limits"); l != s.end() && l->is_object()) {
      qv::readInt(*l, "part_size", sh.limits.partSize);
      qv::readInt(*l, "large_file", sh.limits.largeFile);
      qv::readInt(*l, "batch_bytes", sh.limits.batchBytes);
      qv::readInt(*l, "batch_files", sh.limits.batchFiles);
      qv::readInt(*l, "streams", sh.limits.streams);
    }
  }
  if (a.share.id.empty() || a.share.id.find('/') != std::string::npos || !checkPath(a.share.id) ||
      a.share.id[0] == '.') {
    return qv::errf("accounts[{}]: share id \"{}\" is not a plain name", i, a.share.id);
  }
  if (a.share.limits.partSize <= 0) return qv::errf("accounts[{}]: part_size must be positive", i);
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
    if (!ids.insert(a->share.id).second)
      return qv::errf("accounts[{}]: share id \"{}\" used twice", i, a->share.id);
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
