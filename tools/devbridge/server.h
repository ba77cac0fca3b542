#pragma once
// The local bridge: a real HTTP(S) server speaking the bridge API from the
// server side, with fault injection, for tests, the demo and benchmarks.
//
//   devbridge::Server s({.dataDir = tmp});
//   s.start();                       // ephemeral port on 127.0.0.1
//   s.putFile(kDemoToken, Box::out, "data/a.csv", "1,2\n");
//   s.faults().failNext(Route::UploadPart, 2, 503, 1);
//   ... run the client against s.url() ...
//   EXPECT_EQ(s.log().count(Route::UploadBatch), 0);
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "devbridge/accounts.h"
#include "devbridge/done_report.h"
#include "devbridge/faults.h"
#include "devbridge/http/counts.h"
#include "devbridge/options.h"
#include "devbridge/reqlog.h"
#include "devbridge/store/store.h"

namespace devbridge {

class Server {
 public:
  explicit Server(Options o);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the accounts, prepares the data folder, binds and serves on a
  // background thread. Fails on a bad accounts file, a busy port or bad
  // TLS files.
  qv::Status start();
  // Stops serving and waits for the server thread. Safe to call twice.
  void stop();

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT" (https with TLS)
  // Connections being served now; 0 before start() and after stop().
  int liveConnections() const;
  // Connections accepted, TLS handshakes done and how many of them resumed
  // a session, since start(); all 0 before it.
  http::ConnectionCounts connectionCounts() const;

  Faults& faults();
  RequestLog& log();
  std::vector<DoneReport> doneReports() const;
  const std::vector<Account>& accounts() const;

  // Stores bytes at box/path of the account (a token or a share id), as an
  // upload would, with the modification time (seconds) when given. Returns
  // the stored file's path on disk. Works before start() too.
  qv::Result<std::filesystem::path> putFile(std::string_view account, Box box,
                                            std::string_view path, std::string_view bytes,
                                            std::optional<int64_t> mtimeSec = {});
  // Copies every regular file under `from` into box (relative paths kept).
  qv::Status seedFolder(std::string_view account, Box box, const std::filesystem::path& from);
  // Where box/path of the account lives on disk (whether or not it exists).
  std::filesystem::path filePath(std::string_view account, Box box, std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devbridge
