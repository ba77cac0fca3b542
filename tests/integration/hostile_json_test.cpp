// Broken JSON answers from a scripted bridge, to every request the client
// reads JSON from: not JSON, empty, cut short, nested too deeply, too big,
// of the wrong type. Each command ends with a clear error (or, for a value
// of the wrong type, reads it leniently as zero values), never a crash or a
// hang, and nothing is written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "commands/commands.h"
#include "commands/update.h"
#include "integration/hostile_server.h"
#include "support/capture_out.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"
#include "support/tls_ca.h"
#include "transfer/pull.h"
#include "transfer/push.h"

namespace hostile {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for the life of the guard.
class EnvGuard {
 public:
  void set(const char* name, const std::string& value) {
    save(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    save(name);
    ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  void save(const char* name) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const char* kShare =
    R"({"share":{"id":"b1","name":"Room","direction":"both","status":"open","can_upload":true,)"
    R"("can_download":true,"limits":{"part_size":1000,"large_file":4000,"batch_bytes":20000,)"
    R"("batch_files":8,"streams":2}},"credential":{"id":"c","label":"lab"}})";

struct Broken {
  const char* name;
  std::string body;
  bool invalid;  // an error is due; otherwise the value is read leniently
};

std::vector<Broken> brokenBodies() {
  return {
      {"not JSON", "<html><body>Bad gateway</body></html>", true},
      {"empty", "", true},
      {"cut short", R"({"share":{"id":"b1","name":"Ro)", true},
      {"cut inside an array", R"({"files":[{"path":"a","size":1},{"pa)", true},
      {"nested too deeply", std::string(200000, '[') + std::string(200000, ']'), true},
      {"bytes that are not UTF-8", "{\"share\":{\"name\":\"\xff\xfe\"}}", true},
      {"an array", R"([{"path":"a"}])", false},
      {"null", "null", false},
      {"members of the wrong type",
       R"({"share":"x","credential":[1],"files":{"path":"a"},"entries":7,"have":{},)"
       R"("missing":"all","limits":[],"upload_id":5,"part_size":"big"})",
       false},
  };
}

class HostileJson : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("XDG_CONFIG_HOME", (tmp.path() / "config").string());
    env.set("HOME", (tmp.path() / "home").string());
    env.set("QUORVEL_TOKEN", kToken);
    env.unset("QUORVEL_PASSCODE");
  }

  // Serves body on route (GET and POST), and a sound share unless the
  // route is the share's.
  void serve(const std::string& route, const std::string& body) {
    bridge = std::make_unique<ScriptedBridge>();
    auto answer = [body](const http::Request&, http::Response& res) {
      res.setContent(body, "application/json");
    };
    bridge->get(route, answer);
    bridge->post(route, answer);
    if (route != "/api/share") {
      bridge->get("/api/share", [](const http::Request&, http::Response& res) {
        res.setContent(kShare, "application/json");
      });
    }
    bridge->start();
    env.set("QUORVEL_URL", bridge->url());
  }

  EnvGuard env;
  qvtest::TempDir tmp;
  qvtest::FakeClock clock;
  qv::Pause pause{clock};
  qvtest::CaptureOut console;
  std::unique_ptr<ScriptedBridge> bridge;  // last: stopped before what its routes use
};

// The commands that read one JSON answer before doing anything: status (the
// share), ls (the listing), verify and pull (the manifest).
TEST_F(HostileJson, CommandsEndWithAClearErrorAndWriteNothing) {
  const std::string dest = (tmp.path() / "dest").string();
  const std::string local = (tmp.path() / "local").string();
  qvtest::writeFile(fs::path(local) / "a.txt", "abc");
  struct Command {
    const char* name;
    const char* route;
    std::function<qv::Status()> run;
  } commands[] = {
      {"status", "/api/share", [] { return qv::cmdStatus({}, {}); }},
      {"ls", "/api/ls", [] { return qv::cmdLs({}, {}); }},
      {"verify", "/api/manifest", [&] { return qv::cmdVerify({}, {local}); }},
      {"pull", "/api/manifest",
       [&] {
         qv::TransferEnv penv{
             clock, pause, console,
             [this] { return qv::Result<std::shared_ptr<qv::Client>>(bridge->client()); },
             qv::localFileSystem()};
         return qv::runPull({}, {dest}, penv);
       }},
  };
  for (const auto& c : commands) {
    for (const auto& b : brokenBodies()) {
      SCOPED_TRACE(std::string(c.name) + ": " + b.name);
      serve(c.route, b.body);
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      qv::Status st = c.run();
      const std::string out = testing::internal::GetCapturedStdout();
      testing::internal::GetCapturedStderr();
      if (b.invalid) {
        ASSERT_FALSE(st) << out;
        EXPECT_TRUE(st.error().message().starts_with("invalid JSON")) << st.error().message();
        EXPECT_EQ(st.error().message().find(kToken), std::string::npos);
      } else if (!st) {
        // Read leniently: only the command's own verdict on empty values.
        EXPECT_FALSE(st.error().message().starts_with("invalid JSON")) << st.error().message();
      }
      EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest)) << "pull wrote from a broken manifest";
    }
  }
}

// A share answer too big for any sound share record is refused before it is
// read whole.
TEST_F(HostileJson, OversizedShareIsRefused) {
  std::string body =
      R"({"share":{"message":")" + std::string(2 * qv::kMaxShareAnswer, 'm') + R"("}})";
  serve("/api/share", body);
  auto r = bridge->client()->share({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("answer longer than {} bytes", qv::kMaxShareAnswer));
}

// The push side's answers: the plan, the start of a large upload, the batch
// answer. A broken plan ends the push; a broken init or batch answer fails
// its files (after the batch's attempts), the rest of the run goes on.
TEST_F(HostileJson, PushAnswersFailThePlanOrTheFiles) {
  qvtest::writeFile(tmp.path() / "small.txt", "small");
  qvtest::writeFile(tmp.path() / "big.bin", std::string(5000, 'b'));
  qv::LocalFile small = qv::localFileAt("small.txt", (tmp.path() / "small.txt").string(), 5);
  qv::LocalFile big = qv::localFileAt("big.bin", (tmp.path() / "big.bin").string(), 5000);
  for (const auto& b : brokenBodies()) {
    SCOPED_TRACE(b.name);
    bridge = std::make_unique<ScriptedBridge>();
    std::atomic<int> parts{0};
    auto answer = [body = b.body](const http::Request&, http::Response& res) {
      res.setContent(body, "application/json");
    };
    bridge->post("/api/plan", answer);
    bridge->post("/api/upload/init", answer);
    bridge->post("/api/upload/batch", answer);
    bridge->put(R"(/api/upload/.*)", [&](const http::Request&, http::Response& res) {
      ++parts;
      res.setContent("{}", "application/json");
    });
    bridge->start();
    auto client = bridge->client();

    auto plan = qv::planPush({}, *client, {small}, {"small.txt"});
    if (b.invalid) {
      ASSERT_FALSE(plan);
      EXPECT_TRUE(plan.error().message().starts_with("invalid JSON")) << plan.error().message();
    } else if (plan) {
      EXPECT_TRUE(plan->toSend.empty()) << "a path no answer named as missing";
    }

    qv::Progress rep(false, clock, console);
    qv::LocalFile bigCopy = big;
    EXPECT_FALSE(qv::pushLarge({{}, *client, rep, pause, qv::localFileSystem(), nullptr, 2},
                               bigCopy, "big.bin", 1000));
    EXPECT_EQ(rep.failed(), 1);
    EXPECT_EQ(parts.load(), 0) << "parts sent on a broken init answer";

    std::vector<const qv::LocalFile*> batch{&small};
    EXPECT_FALSE(
        qv::pushBatch({{}, *client, rep, pause, qv::localFileSystem()}, batch, qv::RemotePath("")));
    EXPECT_EQ(rep.failed(), 2);
    EXPECT_EQ(rep.done(), 0);
  }
}

// The update check reads /api/cli over https before anything is fetched; a
// broken answer ends the command there, with the executable untouched.
TEST_F(HostileJson, UpdateCheckEndsWithAClearError) {
  const qvtest::TlsFiles tls = qvtest::makeTestCa(tmp.path() / "tls");
  if (tls.caCert.empty()) GTEST_SKIP() << "no openssl command";
  env.set("SSL_CERT_FILE", tls.caCert);
  for (const auto& b : brokenBodies()) {
    if (!b.invalid) continue;  // a lenient read would go on to download a build
    SCOPED_TRACE(b.name);
    qvtest::ScriptedServer srv({.certFile = tls.serverCert, .keyFile = tls.serverKey});
    srv.get("/api/cli", [&](const http::Request&, http::Response& res) {
      res.setContent(b.body, "application/json");
    });
    std::atomic<int> builds{0};
    srv.get(R"(/builds/.*)", [&](const http::Request&, http::Response& res) {
      ++builds;
      res.status = 404;
    });
    srv.start();
    // A build that trusts a release key (any: nothing gets as far as a
    // signature); one without refuses before it asks anything.
    qvtest::CaptureOut out;
    qv::UpdateEnv uenv{qv::localFileSystem(),
                       (tmp.path() / "bin" / "quorvel").string(),
                       {},
                       out,
                       "-----BEGIN PUBLIC KEY-----\n"
                       "MCowBQYDK2VwAyEA9gcuJ1v9bJF+I4aHJdJU7yAPaDBkaUrk1uFJIdKrdHw=\n"
                       "-----END PUBLIC KEY-----\n"};
    qv::Status st = qv::runUpdate(srv.url(), uenv);
    srv.stop();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("invalid JSON")) << st.error().message();
    EXPECT_EQ(builds.load(), 0);
  }
}

}  // namespace
}  // namespace hostile
