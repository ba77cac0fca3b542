#pragma once
// A local bridge in-process and the pull command run against it with a fake
// clock (no real back-off waits) and captured console output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devbridge/server.h"
#include "support/capture_out.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"
#include "support/test_bridge.h"
#include "support/test_bytes.h"
#include "transfer/pull.h"

namespace pulltest {

using qvtest::bytesOf;
using qvtest::CaptureOut;

namespace fs = std::filesystem;
using devbridge::Box;

inline constexpr const char* kOut = "qvb_pullout_0000000";     // small limits, no stream cap
inline constexpr const char* kCapped = "qvb_pullcap_0000000";  // streams = 4
inline constexpr const char* kInOnly = "qvb_pullin_00000000";  // cannot download

// Parts of 1000 bytes; files of 4000 bytes and more are large; batches of
// at most 8 files or 20000 bytes.
inline qv::Limits smallLimits() {
  qv::Limits l;
  l.PartSize = 1000;
  l.LargeFile = 4000;
  l.BatchBytes = 20000;
  l.BatchFiles = 8;
  l.Streams = 0;
  return l;
}

inline std::vector<devbridge::Account> pullAccounts() {
  auto make = [](const char* token, const char* id, const char* dir, int64_t streams) {
    devbridge::Account a;
    a.token = token;
    a.label = id;
    a.share.ID = id;
    a.share.Direction = dir;
    a.share.Limits = smallLimits();
    a.share.Limits.Streams = streams;
    return a;
  };
  return {make(kOut, "pullout", "out", 0), make(kCapped, "pullcap", "both", 4),
          make(kInOnly, "pullin", "in", 0)};
}

// Every file and folder under dir, as "/"-separated relative paths.
inline std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

inline int64_t mtimeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = qvtest::TestBridge(tmp.path() / "bridge").accounts(pullAccounts()).start();
    ASSERT_TRUE(srv);
    dest = (tmp.path() / "dest").string();
  }

  // Runs the command as `quorvel pull <args...>` with the given token.
  qv::Status pull(const std::vector<std::string>& args, const std::string& token = kOut,
                  std::stop_token st = {}) {
    console.clear();
    qv::TransferEnv env{clock, pause, console,
                        [this, token]() -> qv::Result<std::shared_ptr<qv::Client>> {
                          return std::make_shared<qv::Client>(qv::Config{srv->url(), token, ""});
                        },
                        *fileSystem};
    return qv::runPull(st, args, env);
  }

  std::shared_ptr<qv::Client> client(const std::string& token = kOut) {
    return std::make_shared<qv::Client>(qv::Config{srv->url(), token, ""});
  }

  void put(const std::string& path, const std::string& bytes, int64_t mtime = 1700000000,
           const std::string& token = kOut) {
    auto r = srv->putFile(token, Box::out, path, bytes, mtime);
    ASSERT_TRUE(r) << path << ": " << r.error().message();
  }

  qvtest::TempDir tmp;
  std::shared_ptr<devbridge::Server> srv;
  qvtest::FakeClock clock;
  qv::Pause pause{clock};
  CaptureOut console;
  std::string dest;
  qv::FileSystem* fileSystem = &qv::localFileSystem();  // what the pull writes through
};

}  // namespace pulltest
