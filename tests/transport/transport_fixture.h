#pragma once
// The client against servers we did not write: the local bridge on plain
// http on 127.0.0.1, nginx in front of it as the TLS front end users reach,
// with a throwaway CA trusted through SSL_CERT_FILE. Push and pull run
// in-process through the client's own code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/client.h"
#include "devbridge/server.h"
#include "support/capture_out.h"
#include "support/fake_clock.h"
#include "support/nginx.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"
#include "support/test_bridge.h"
#include "support/test_bytes.h"
#include "support/tinyproxy.h"
#include "support/tls_ca.h"
#include "transfer/pull.h"
#include "transfer/push.h"

namespace transport {

namespace fs = std::filesystem;
using devbridge::Box;
using qvtest::Nginx;
using qvtest::NginxRequest;
using qvtest::NginxSite;

inline constexpr const char* kToken = "qvb_transport_7f3a9c2e51";
inline constexpr const char* kPasscode = "tr-passcode-58";
// An account whose parts are larger than one read of the data path, so that
// a part's bytes are counted in several steps.
inline constexpr const char* kBigPartsToken = "qvb_bigparts_0c41d2a9e7";

using qvtest::ScopedEnv;

using qvtest::readTree;

// A mixed set: small files of text and of random bytes (one empty, names with
// spaces and non-ASCII letters), and large files of several parts with a
// short last part. Sizes fit the limits of TransportTest::limits().
std::map<std::string, std::string> mixedSet(uint32_t seed);
void writeTree(const fs::path& root, const std::map<std::string, std::string>& files);
// "" when the trees hold the same files with the same bytes, else the names
// that are missing, extra or different.
std::string treeDiff(const std::map<std::string, std::string>& want,
                     const std::map<std::string, std::string>& got);

// Distinct client connections among the lines.
size_t connections(const std::vector<NginxRequest>& lines);

class TransportTest : public ::testing::Test {
 protected:
  // Parts of 256 KiB, files from 512 KiB large, batches of at most 40 files
  // or 256 KiB, 6 streams.
  static qv::Limits limits();

  void SetUp() override;
  void TearDown() override;

  // Starts the bridge again (on a new port, same data) with changed options.
  void restartBridge(const std::function<void(qvtest::TestBridge&)>& change);

  // The bridge's address for nginx's upstream.
  std::string bridgeHostPort() const;
  // A site that passes /api/ and /builds/ to the bridge, with extra lines.
  NginxSite bridgeSite(bool http2 = true, std::string extra = "") const;
  void startNginx();

  std::shared_ptr<qv::Client> client(const std::string& url, const std::string& token = kToken);
  // "https://bridge.quorvel.test:PORT" for the front end on `port`, with
  // httpOpts set to connect there: a bridge that is not on loopback, for
  // the proxy's sake, that still runs on this machine.
  std::string publicUrl(int port);
  // The commands as a user runs them, on the fake clock (no real back-off
  // waits) unless a real one is given.
  qv::Status push(const std::string& url, std::vector<std::string> args, qv::Clock* clock = nullptr,
                  const std::string& token = kToken);
  qv::Status pull(const std::string& url, std::vector<std::string> args, qv::Clock* clock = nullptr,
                  const std::string& token = kToken);
  // A push of a mixed set from a folder called `name`, and a pull of another
  // one prepared under "<name>-out" into a folder of that name; both must
  // arrive whole.
  void pushAndPull(const std::string& url, const std::string& name);

  std::map<std::string, std::string> inBox(const std::string& under);
  // Requests the bridge answered (not counting those nginx answered itself).
  size_t bridgeRequests() { return srv->log().entries().size(); }

  qvtest::TempDir dir;
  qvtest::TestBridge bridge;
  qvtest::TlsFiles tls;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  std::shared_ptr<devbridge::Server> srv;
  std::unique_ptr<Nginx> nginx;
  qvtest::FakeClock clock;
  qv::Pause pause{clock};
  qvtest::CaptureOut console;
  std::string passcode = kPasscode;
  // The transport of client(): a test that reaches a server under another
  // name sets connectTo here.
  qv::HttpOptions httpOpts;
};

}  // namespace transport
