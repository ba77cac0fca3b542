#pragma once
// How a local bridge is set up: its data folder, accounts, address, TLS
// files, builds to serve and threads. The server (server.h) takes them, and
// the route handlers read them through the server's state.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "devbridge/accounts.h"

namespace devbridge {

struct Options {
  std::filesystem::path dataDir;       // required
  std::vector<Account> accounts;       // used when accountsFile is empty
  std::filesystem::path accountsFile;  // JSON array of accounts
  bool demoWhenEmpty = true;           // no accounts at all: the demo account
  std::string host = "127.0.0.1";
  int port = 0;                     // 0: an ephemeral port
  std::string tlsCert, tlsKey;      // both set: HTTPS
  std::filesystem::path buildsDir;  // GET /builds/<name>
  std::string cliVersion;  // GET /api/cli "version"; empty: buildsDir/version, else this build's
  std::string buildsBase;  // GET /api/cli "base"; empty: url() + "/builds/"
  bool fsync = true;       // fsync each stored file before its rename
  int threads = 64;        // connections served at once
  bool gzip = true;        // JSON answers gzip-coded when the client accepts it
  std::function<void(const std::string&)> logLine;  // one line per request (never a token)
};

}  // namespace devbridge
