// verify asks the bridge for the folder as the user typed it (a backslash
// turned into "/", as push turns it), and compares under the trimmed
// prefix. A scripted bridge records the manifest query it was asked and
// lists the file under the key verify has to form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "commands/commands.h"
#include "hash/sha256.h"
#include "integration/hostile_server.h"
#include "support/tempdir.h"
#include "support/test_bytes.h"

namespace hostile {
namespace {

namespace fs = std::filesystem;

const char* kUploadShare =
    R"({"share":{"id":"b1","direction":"both","status":"open","can_upload":true,)"
    R"("can_download":true,"limits":{"part_size":1000,"large_file":4000,"batch_bytes":20000,)"
    R"("batch_files":8,"streams":2}}})";

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(VerifyPrefix, TheManifestIsAskedForTheFolderAsTyped) {
  const std::string content = "данные – €\n";
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // after the folder
    std::string query;               // the manifest request's, as sent
    std::string key;                 // the bridge's path of the local file
  } cases[] = {
      {"a trailing slash", {"--to", "x/"}, "box=in&path=x%2F", "x/a b.txt"},
      {"slashes both ends",
       {"--to", "/in/2024/"},
       "box=in&path=%2Fin%2F2024%2F",
       "in/2024/a b.txt"},
      {"a backslash goes as push sends it",
       {"--to", "in\\2024"},
       "box=in&path=in%2F2024",
       "in/2024/a b.txt"},
      {"no --to: the folder's name",
       {},
       "box=in&path=%D0%BF%D1%80%D0%BE%D0%B5%D0%BA%D1%82+%E2%82%AC",
       "проект €/a b.txt"},
      {"--from as typed", {"--from", "out/"}, "box=out&path=out%2F", "out/a b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir tmp;
    const fs::path local = tmp.path() / "work dir" / "проект €";
    qvtest::writeFile(local / "a b.txt", content);
    std::mutex mu;
    std::string asked;  // guarded by mu
    ScriptedBridge bridge;
    bridge.get("/api/share", [](const http::Request&, http::Response& res) {
      res.setContent(kUploadShare, "application/json");
    });
    const std::string listing = qv::dumpJson(
        qv::encodeManifestResp({{{"", c.key, false, int64_t(content.size()), "2026-01-02T03:04:05Z",
                                  qv::sha256Hex(content.data(), content.size())}}}));
    bridge.get("/api/manifest", [&](const http::Request& req, http::Response& res) {
      std::lock_guard lk(mu);
      asked = req.query;
      res.setContent(listing, "application/json");
    });
    bridge.start();
    EnvVar url("QUORVEL_URL", bridge.url());
    EnvVar token("QUORVEL_TOKEN", kToken);
    EnvVar config("XDG_CONFIG_HOME", (tmp.path() / "config").string());

    std::vector<std::string> args = {local.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const qv::Status s = qv::cmdVerify({}, args);
    EXPECT_TRUE(s) << s.error().message();
    std::lock_guard lk(mu);
    EXPECT_EQ(asked, c.query);
  }
}

}  // namespace
}  // namespace hostile
