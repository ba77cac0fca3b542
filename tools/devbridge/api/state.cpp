/*
 * Loads the accounts and keeps their byte and file counters, finds an account by token or id, and
 * runs pauses that a stop can cut short. loadAccounts builds the store, then the uploads over it,
 * then an AccountState per account, which byToken owns and byId points to. The counting methods
 * work under the account's mutex; pauses share one flag under another.
 */
#include "devbridge/api/state.h"

#include <fmt/format.h>

namespace devbridge {

void AccountState::countStored(int64_t oldSize, int64_t newSize) {
  std::lock_guard lock(mu);
  usedBytes += newSize - std::max<int64_t>(oldSize, 0);
  if (oldSize < 0) ++files;
}

std::string AccountState::overQuota(int64_t oldSize, int64_t newSize) {
  std::lock_guard lock(mu);
  const qv::Share& sh = acct.share;
  // A replaced file gives its bytes back first: with 900 used of 1000, 350 over 300 fits (950),
  // but a new 150 does not (1050). A limit of 0 is not enforced.
  if (sh.QuotaBytes > 0 && usedBytes + newSize - std::max<int64_t>(oldSize, 0) > sh.QuotaBytes)
    return fmt::format("quota of {} bytes exceeded", sh.QuotaBytes);
  if (sh.MaxFiles > 0 && oldSize < 0 && files + 1 > sh.MaxFiles)
    return fmt::format("the bridge takes at most {} files", sh.MaxFiles);
  return {};
}

void AccountState::countDownloaded(int64_t bytes) {
  std::lock_guard lock(mu);
  downloadedBytes += bytes;
}

qv::Status State::loadAccounts() {
  if (!opts.accountsFile.empty()) {
    auto a = devbridge::loadAccounts(opts.accountsFile);
    if (!a) return std::unexpected(a.error());
    accounts = std::move(*a);
  } else {
    accounts = opts.accounts;
  }
  if (accounts.empty() && opts.demoWhenEmpty) accounts.push_back(demoAccount());
  uploads.reset();  // it works on the store
  store = std::make_unique<Store>(opts.dataDir, opts.fsync);
  uploads = std::make_unique<Uploads>(*store);
  byToken.clear();
  byId.clear();
  for (const auto& a : accounts) {
    if (auto st = store->prepare(a.share.ID); !st) return st;
    auto s = std::make_unique<AccountState>();
    s->acct = a;
    auto [bytes, files] = store->usage(a.share.ID, Box::in);
    s->usedBytes = bytes;
    s->files = files;
    // Stored before the move below empties s; the AccountState itself stays in place, so the
    // pointer holds.
    byId[a.share.ID] = s.get();
    byToken[a.token] = std::move(s);
  }
  return {};
}

AccountState* State::byBearer(std::string_view token) {
  auto it = byToken.find(token);
  return it == byToken.end() ? nullptr : it->second.get();
}

AccountState* State::find(std::string_view tokenOrId) {
  if (AccountState* a = byBearer(tokenOrId)) return a;
  auto it = byId.find(tokenOrId);
  return it == byId.end() ? nullptr : it->second;
}

std::string State::url() const {
  return fmt::format("{}://{}:{}", tls ? "https" : "http", opts.host, port);
}

void State::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(stopMu_);
  // Testing the flag also covers a stop that came before the wait: pause then returns at once.
  stopCv_.wait_for(lock, d, [&] { return stopping_; });
}

void State::stopPauses() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
}

void State::resume() {
  std::lock_guard lock(stopMu_);
  stopping_ = false;
}

}  // namespace devbridge
