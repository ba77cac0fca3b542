// The local bridge's command line: serves the bridge API from a data folder
// until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "devbridge/server.h"

namespace {

// Goes to stdout for --help and to stderr after a usage error. The option names here are matched
// by hand in main(), so a change to one needs the same change in the other.
constexpr const char* kUsage = R"(usage: devbridge --data DIR [options]

Serves the bridge API on 127.0.0.1 for tests, the demo and benchmarks.

  --data DIR          data folder (created if missing); files live in DIR/<share id>/{in,out}
  --accounts FILE     JSON array of accounts; default: the demo account
                      (token qvb_demo_0123456789abcdef)
  --host ADDR         address to listen on (default 127.0.0.1)
  --port N            port (default 0: an ephemeral port)
  --port-file FILE    write the port number to FILE once listening
  --tls-cert FILE     serve HTTPS with this certificate (PEM) ...
  --tls-key FILE      ... and this private key (PEM)
  --builds DIR        serve GET /builds/<name> from DIR; DIR/version names the current client
  --cli-version V     version answered by GET /api/cli
  --seed-out DIR      copy DIR into every account's "out" box at start
  --seed-in DIR       copy DIR into every account's "in" box at start
  --fault SPEC        inject a fault (repeatable):
                        status:ROUTE:COUNT:CODE[:RETRY_AFTER]   e.g. status:upload/part:2:503:1
                        drop:ROUTE:BYTES[:COUNT]                cut the answer after BYTES
                        slow:ROUTE:MS[:COUNT]                   wait before answering
                        cut:ROUTE:BYTES[:COUNT]                 break the connection after BYTES of the request
                        stall:ROUTE:MS[:COUNT]                  handle the request, hold the answer back MS
                        corrupt:ROUTE:OFFSET[:COUNT]            flip the batch stream's byte at OFFSET
                                                                (download/batch, or upload/batch as read)
                        omit-file:ROUTE[:COUNT]                 upload/batch or download/batch
                        wrong-digest:ROUTE[:COUNT]              upload/batch, upload/part, download/batch
                                                                or download (a byte of the range)
                        upper-digest[:COUNT]                    upload/batch answer in upper case
                        no-range[:COUNT]                        200 instead of 206
                        hostile-manifest[:COUNT]                ../evil, /abs, C:/evil ... in the manifest
                      ROUTE is share, plan, upload/batch, upload/init, upload/part,
                      upload/complete, upload/done, manifest, download/batch, download,
                      download/done, ls, sent, cli, builds, or * for any; COUNT * = always
  --no-fsync          do not fsync stored files (faster, for benchmarks)
  --no-gzip           never gzip JSON answers (by default they are, when the client accepts it)
  --threads N         connections served at once (default 64)
  --quiet             no request log on stderr
  --help              this text
)";

// Exit code 2 means a bad command line or fault spec; main() returns 1 when starting or seeding
// fails.
int usageError(const std::string& msg) {
  std::fprintf(stderr, "devbridge: %s\n%s", msg.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  devbridge::Options o;
  std::string portFile, seedOut, seedIn;
  std::vector<std::string> faultSpecs;
  bool quiet = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the argument after the current one and moves i onto it, so the loop's ++i then steps
    // past both. With "--port 8080" at 0 and 1, out becomes "8080", i becomes 1, and the next
    // round starts at 2. At the end of the list it returns false and leaves i alone.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    // Options without a value have to be tested before the value(v) branch below, which would take
    // the next argument as theirs.
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--no-fsync") {
      o.fsync = false;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--no-gzip") {
      o.gzip = false;
    } else if (!value(v)) {
      // Reached only when nothing follows a. Every branch after this one can rely on v being
      // filled.
      return usageError(a.rfind("--", 0) == 0 ? a + " needs a value" : "unexpected argument " + a);
    } else if (a == "--data") {
      o.dataDir = v;
    } else if (a == "--accounts") {
      o.accountsFile = v;
    } else if (a == "--host") {
      o.host = v;
    } else if (a == "--port") {
      o.port = std::atoi(v.c_str());
    } else if (a == "--port-file") {
      portFile = v;
    } else if (a == "--tls-cert") {
      o.tlsCert = v;
    } else if (a == "--tls-key") {
      o.tlsKey = v;
    } else if (a == "--builds") {
      o.buildsDir = v;
    } else if (a == "--cli-version") {
      o.cliVersion = v;
    } else if (a == "--seed-out") {
      seedOut = v;
    } else if (a == "--seed-in") {
      seedIn = v;
    } else if (a == "--fault") {
      // Kept as text for now: the specs are parsed by the server's Faults, and the server is made
      // only after all the options are known.
      faultSpecs.push_back(v);
    } else if (a == "--threads") {
      // Server::start() raises this to at least 4, so "--threads 2" still allows four connections.
      o.threads = std::atoi(v.c_str());
    } else {
      return usageError("unknown option " + a);
    }
  }
  if (o.dataDir.empty()) return usageError("--data is required");
  // True when exactly one of the two is given. Server::start() tries to load TLS as soon as either
  // is set, so this turns a failed load into a usage message.
  if (o.tlsCert.empty() != o.tlsKey.empty())
    return usageError("--tls-cert and --tls-key go together");
  if (!quiet) {
    // std::function needs a callable that can be copied, which a mutex is not. Through the shared
    // pointer, every copy of logLine, including the one in the server's options, uses the same
    // lock, and lines from different threads do not mix.
    auto mu = std::make_shared<std::mutex>();
    o.logLine = [mu](const std::string& line) {
      std::lock_guard lock(*mu);
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    };
  }
  std::error_code ec;
  std::filesystem::create_directories(o.dataDir, ec);

  // The signals are taken by sigwait below; every thread started from here
  // on inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // A signal that arrives during start or seeding now stays pending until sigwait takes it. With
  // the default action it would end the process before server.stop() could run.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // The server gets its own copy of the options, so changes to o after this line have no effect on
  // it.
  devbridge::Server server(o);
  for (const auto& f : faultSpecs) {
    // Added before start(), so that the first request already meets the faults.
    if (auto st = server.faults().addSpec(f); !st) return usageError(st.error().message());
  }
  if (auto st = server.start(); !st) {
    std::fprintf(stderr, "devbridge: %s\n", st.error().message().c_str());
    return 1;
  }
  // Seeding runs while the server is already started, but before the port file and the "listening"
  // line. A client that waits for either one finds the seeded files in place. On a failure here
  // the Server destructor does the stopping.
  for (const auto& a : server.accounts()) {
    if (!seedOut.empty()) {
      if (auto st = server.seedFolder(a.share.ID, devbridge::Box::out, seedOut); !st) {
        std::fprintf(stderr, "devbridge: %s\n", st.error().message().c_str());
        return 1;
      }
    }
    if (!seedIn.empty()) {
      if (auto st = server.seedFolder(a.share.ID, devbridge::Box::in, seedIn); !st) {
        std::fprintf(stderr, "devbridge: %s\n", st.error().message().c_str());
        return 1;
      }
    }
  }
  if (!portFile.empty()) {
    // A reader polling for the port file must not see it empty or half written. The inner scope
    // closes the stream, which flushes it, and only then does the rename put the file under its
    // final name. The temporary name is in the same folder, so the rename stays within one file
    // system.
    std::string tmp = portFile + ".tmp";
    {
      std::ofstream pf(tmp, std::ios::trunc);
      pf << server.port() << "\n";
    }
    std::filesystem::rename(tmp, portFile, ec);
  }
  std::fprintf(stdout, "devbridge listening on %s\n", server.url().c_str());
  // Stdout is fully buffered when it is a pipe, so without the flush a parent process waiting for
  // this line would not get it.
  std::fflush(stdout);

  int sig = 0;
  // The main thread sleeps here while the server's threads work. Only two signals are in the set,
  // so anything but SIGINT is SIGTERM.
  sigwait(&sigs, &sig);
  std::fprintf(stderr, "devbridge: stopping (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  server.stop();
  return 0;
}
