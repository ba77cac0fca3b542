#pragma once
// What the local bridge's route handlers work on: its options, the accounts
// with their counters, the store and the upload bookkeeping, the faults and
// the request log. Fixed once the server has started, but for what carries
// its own lock. Not part of the in-process API (server.h).
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devbridge/accounts.h"
#include "devbridge/done_report.h"
#include "devbridge/faults.h"
#include "devbridge/options.h"
#include "devbridge/reqlog.h"
#include "devbridge/store/store.h"
#include "devbridge/store/uploads.h"

namespace devbridge {

// An account and what it holds now.
struct AccountState {
  Account acct;
  std::mutex mu;
  int64_t usedBytes = 0;        // guarded by mu: bytes in the in box
  int64_t files = 0;            // guarded by mu: files in the in box
  int64_t downloadedBytes = 0;  // guarded by mu

  const std::string& id() const { return acct.share.ID; }
  const qv::Share& share() const { return acct.share; }

  // Counts a file that landed in the in box (old size -1: it is new).
  void countStored(int64_t oldSize, int64_t newSize);
  // The 507 text when storing newSize bytes over oldSize (-1: new) would
  // break the quota or the file cap; empty when it fits.
  std::string overQuota(int64_t oldSize, int64_t newSize);
  void countDownloaded(int64_t bytes);
};

struct State {
  explicit State(Options o) : opts(std::move(o)) {}

  Options opts;
  std::unique_ptr<Store> store;
  std::unique_ptr<Uploads> uploads;
  Faults faults;
  RequestLog log;
  std::vector<Account> accounts;
  std::map<std::string, std::unique_ptr<AccountState>, std::less<>> byToken;  // fixed after start
  std::map<std::string, AccountState*, std::less<>> byId;                     // fixed after start

  mutable std::mutex doneMu;
  std::vector<DoneReport> done;  // guarded by doneMu

  int port = 0;
  bool tls = false;

  // Loads the accounts and prepares their folders (again, when called twice).
  qv::Status loadAccounts();
  // The account of a token; null when none has it.
  AccountState* byBearer(std::string_view token);
  // The account of a token or a share id; null when none.
  AccountState* find(std::string_view tokenOrId);
  std::string url() const;  // "http://host:port" (https with TLS)

  // Waits d, or less when the server stops.
  void pause(std::chrono::milliseconds d);
  // Ends every pause, now and until resume().
  void stopPauses();
  void resume();

 private:
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;  // guarded by stopMu_
};

}  // namespace devbridge
