#pragma once
// Inside of the local bridge, shared by server.cpp and the route handlers:
// the per-request record (Call), the account state, and the answer helpers.
// Not part of the in-process API.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/jsonutil.h"
#include "devbridge/http/server.h"
#include "devbridge/server.h"
#include "devbridge/store/uploads.h"

namespace devbridge {

struct AccountState {
  Account acct;
  std::mutex mu;
  int64_t usedBytes = 0;        // guarded by mu: bytes in the in box
  int64_t files = 0;            // guarded by mu: files in the in box
  int64_t downloadedBytes = 0;  // guarded by mu

  const std::string& id() const { return acct.share.id; }
};

// One request from its arrival to the end of its answer.
struct Call {
  LoggedRequest rec;
  // The route being answered: set for every call that reaches a route's
  // handler (rec.route then holds it too).
  Route route = Route::Share;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  AccountState* acct = nullptr;
  std::optional<int64_t> dropAt;  // cut the answer's body after this many bytes
  std::atomic<int64_t> out{0};
  std::atomic<bool> finished{false};
};
using CallPtr = std::shared_ptr<Call>;

struct Server::Impl {
  explicit Impl(Options o);

  Options opts;
  std::unique_ptr<Store> store;
  std::unique_ptr<Uploads> uploads;
  Faults faults;
  RequestLog log;
  std::vector<Account> accounts;
  std::map<std::string, std::unique_ptr<AccountState>> byToken;  // fixed after start
  std::map<std::string, AccountState*> byId;                     // fixed after start

  mutable std::mutex doneMu;
  std::vector<DoneReport> done;  // guarded by doneMu

  std::unique_ptr<http::Server> http;
  int port = 0;
  bool tls = false;
  bool started = false;
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopping = false;  // guarded by stopMu

  qv::Status loadAccounts();
  AccountState* find(std::string_view tokenOrId);
  std::string url() const;
  void routes();

  // ---- answers (answer.cpp). Every answer ends its Call: logged once.
  void finish(Call& c, bool completed, std::optional<int64_t> bytesOut = std::nullopt);
  // Sends n answer bytes through put(k) (which sends the first k of them)
  // unless the drop fault cuts the body here; false ends the answer and the
  // connection. last: these bytes end it.
  bool emit(Call& c, size_t n, bool last, const std::function<bool(size_t)>& put);
  bool emit(Call& c, http::Sink& sink, const char* d, size_t n, bool last);
  void sendJson(const CallPtr& c, http::Response& res, int status, const std::string& body);
  void sendError(const CallPtr& c, http::Response& res, int status, const std::string& message,
                 bool passcode = false);
  // An error value: its ApiError status when it carries one, else 500.
  void sendFailure(const CallPtr& c, http::Response& res, const qv::Error& e);
  // A body produced while it is sent (chunked); produce writes into the sink.
  void sendStream(
      const CallPtr& c, http::Response& res, int status, const std::string& type,
      std::function<qv::Status(const std::function<qv::Status(const char*, size_t)>&)> produce);
  // Bytes [offset, offset+length) of an open file descriptor (owned).
  void sendFile(const CallPtr& c, http::Response& res, int status, int fd, int64_t offset,
                int64_t length, const std::string& type);
  // Waits d, or less when the server stops.
  void pause(std::chrono::milliseconds d);

  // ---- routes (account.cpp, upload.cpp, download.cpp)
  using Handler = std::function<void(const CallPtr&, const http::Request&, http::Response&)>;
  using BodyHandler =
      std::function<void(const CallPtr&, const http::Request&, http::Response&, http::Body&)>;
  // Wraps a route whose body the server reads whole: log record, slow and
  // status faults, token and passcode.
  http::Handler wrap(Route route, Handler h);
  // The same for a route that streams its body.
  http::Handler wrapBody(Route route, BodyHandler h);
  // Common front part; returns false when it has answered already (after
  // reading the body through, when there is one to read).
  bool front(const CallPtr& c, const http::Request& req, http::Response& res, bool needsToken,
             http::Body* body);
  // Reads the rest of the body and drops it, counting it as received.
  void drainBody(Call& c, http::Body& body);

  void share(const CallPtr&, const http::Request&, http::Response&);
  void plan(const CallPtr&, const http::Request&, http::Response&);
  void doneReport(const CallPtr&, const http::Request&, http::Response&);
  void cli(const CallPtr&, const http::Request&, http::Response&);
  void build(const CallPtr&, const http::Request&, http::Response&);
  void uploadBatch(const CallPtr&, const http::Request&, http::Response&, http::Body&);
  void uploadInit(const CallPtr&, const http::Request&, http::Response&);
  void uploadPart(const CallPtr&, const http::Request&, http::Response&, http::Body&);
  void uploadComplete(const CallPtr&, const http::Request&, http::Response&);
  void manifest(const CallPtr&, const http::Request&, http::Response&);
  void listing(const CallPtr&, const http::Request&, http::Response&, Box box);
  void downloadBatch(const CallPtr&, const http::Request&, http::Response&);
  void download(const CallPtr&, const http::Request&, http::Response&);

  // Counters after a file landed in the in box (old size -1: it is new).
  void countStored(AccountState& a, int64_t oldSize, int64_t newSize);
  // 507 text when storing newSize bytes over oldSize (-1: new) would break
  // the quota or the file cap; empty when it fits.
  std::string overQuota(AccountState& a, int64_t oldSize, int64_t newSize);
};

// Reads a JSON request body; an error text for the 400 answer otherwise.
qv::Result<qv::json> jsonBody(const http::Request& req);
// Entry record of a listing, in field order.
qv::ojson entryJson(const ListEntry& e);

}  // namespace devbridge
