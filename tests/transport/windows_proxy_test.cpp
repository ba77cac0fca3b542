// The Windows client behind a company's proxy that is set in the system,
// not in the environment: the settings Internet Options writes for the
// user go into the registry of the Wine prefix the client runs in, the
// proxy is a real one (tinyproxy, whose log shows each tunnel), and the
// bridge is the TLS front end under a name that is no loopback one (a
// loopback bridge is never proxied). Runs with a Windows build of the
// client (scripts/windows.sh); the name must resolve to 127.0.0.1 here,
// for the proxy and for the client alike, and the script sees to that.
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "support/child_process.h"
#include "support/client_bin.h"
#include "support/run.h"
#include "support/scripted_server.h"
#include "transport/transport_fixture.h"

namespace transport {
namespace {

constexpr const char* kSettingsKey =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Flags of the settings record.
constexpr uint32_t kDirect = 1, kManual = 2, kPacUrl = 4;

// Every address of host is 127.0.0.1 (and there is one).
bool resolvesHere(const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, "443", &hints, &res) != 0) return false;
  bool here = res != nullptr;
  for (addrinfo* a = res; a; a = a->ai_next)
    here = here && a->ai_family == AF_INET &&
           reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  freeaddrinfo(res);
  return here;
}

// The connection settings record (what WinHTTP reads): version, a change
// counter, the flags, the proxy list, the bypass list and the PAC address
// (each a length and its bytes), then fields the client does not read; as
// a .reg file writes binary values.
std::string settingsRecord(uint32_t flags, const std::string& proxy, const std::string& bypass,
                           const std::string& pac) {
  std::string bytes;
  auto word = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto text = [&](const std::string& s) {
    word(static_cast<uint32_t>(s.size()));
    bytes += s;
  };
  word(0x46);
  word(7);
  word(flags);
  text(proxy);
  text(bypass);
  text(pac);
  bytes.append(32, '\0');
  std::string hex;
  for (unsigned char c : bytes) hex += fmt::format("{}{:02x}", hex.empty() ? "" : ",", c);
  return hex;
}

// A proxy on 127.0.0.1 that answers every request with 407 and the sign-in
// methods it was given, on the same connection (as a proxy that runs a
// Negotiate or NTLM exchange does), and lets nothing through. It keeps the
// head of each request it received.
class SignInProxy {
 public:
  explicit SignInProxy(std::vector<std::string> methods) : methods_(std::move(methods)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(wake_) != 0) {
      ADD_FAILURE() << "the sign-in proxy cannot listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this] { acceptAll(); });
  }
  ~SignInProxy() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : conns_) t.join();
    for (int fd : {listen_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  SignInProxy(const SignInProxy&) = delete;
  SignInProxy& operator=(const SignInProxy&) = delete;

  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  std::vector<std::string> heads() const {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  // Waits for fd to be readable or for the stop; false on the stop.
  bool ready(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return (p[1].revents & POLLIN) == 0;
  }
  void acceptAll() {
    while (ready(listen_)) {
      const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string in;
    char buf[4096];
    while (ready(c)) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
        {
          std::lock_guard lk(mu_);
          heads_.push_back(in.substr(0, end));
        }
        in.erase(0, end + 4);
        std::string answer = "HTTP/1.1 407 Proxy Authentication Required\r\n";
        for (const auto& m : methods_) answer += "Proxy-Authenticate: " + m + "\r\n";
        answer += "Content-Length: 0\r\n\r\n";
        if (::write(c, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
      }
    }
    ::close(c);
  }

  std::vector<std::string> methods_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;   // guarded by mu_
  std::vector<std::jthread> conns_;  // only the acceptor's thread adds, before it is joined
  std::jthread acceptor_;
};

class WindowsProxy : public TransportTest {
 protected:
  void SetUp() override {
    if (!qvtest::clientIsWindows()) GTEST_SKIP() << "for a Windows build of the client";
    if (!resolvesHere(qvtest::kPublicTestHost))
      GTEST_SKIP() << qvtest::kPublicTestHost << " does not resolve to 127.0.0.1 here (a line "
                   << "\"127.0.0.1 " << qvtest::kPublicTestHost << "\" in /etc/hosts does it)";
    TransportTest::SetUp();
    if (HasFatalFailure()) return;
    port = nginx->addSite(bridgeSite());
    startNginx();
    if (HasFatalFailure()) return;
    auto started = proxy.start();
    ASSERT_TRUE(started) << started.error().message();
    url = fmt::format("https://{}:{}", qvtest::kPublicTestHost, port);
    target = fmt::format("{}:{}", qvtest::kPublicTestHost, port);
  }
  void TearDown() override {
    // The prefix goes on to other tests: its settings as they were.
    if (!url.empty())
      importSettings("\"ProxyEnable\"=-\n\"ProxyServer\"=-\n\"ProxyOverride\"=-\n",
                     "\"DefaultConnectionSettings\"=-\n");
    TransportTest::TearDown();
  }

  // What Internet Options writes for the user: the values of its own key,
  // and the record of the connection settings that WinHTTP reads.
  void systemProxy(uint32_t flags, const std::string& proxyList, const std::string& bypass,
                   const std::string& pac = "") {
    importSettings(fmt::format("\"ProxyEnable\"=dword:{:08x}\n\"ProxyServer\"=\"{}\"\n"
                               "\"ProxyOverride\"=\"{}\"\n",
                               (flags & kManual) ? 1 : 0, proxyList, bypass) +
                       (pac.empty() ? "" : fmt::format("\"AutoConfigURL\"=\"{}\"\n", pac)),
                   fmt::format("\"DefaultConnectionSettings\"=hex:{}\n",
                               settingsRecord(flags, proxyList, bypass, pac)));
  }

  void importSettings(const std::string& settings, const std::string& connections) {
    const fs::path reg = dir.path() / "proxy.reg";
    std::ofstream(reg) << "Windows Registry Editor Version 5.00\n\n[" << kSettingsKey << "]\n"
                       << settings << "\n[" << kSettingsKey << "\\Connections]\n"
                       << connections;
    std::vector<std::string> words = qvtest::clientLauncher();
    ASSERT_FALSE(words.empty()) << "QUORVEL_E2E_LAUNCHER names no launcher for the .exe";
    const std::string launcher = words.front();
    words.erase(words.begin());
    words.insert(words.end(), {"regedit", "/S", reg.string()});
    auto r = qvtest::runProgram(launcher, words);
    ASSERT_EQ(r.exitCode, 0) << "regedit: " << r.err;
  }

  qvtest::RunResult run(std::vector<std::string> args,
                        std::map<std::string, std::string> extraEnv = {}) {
    qvtest::RunOptions o;
    o.env = {{"QUORVEL_URL", url},
             {"QUORVEL_TOKEN", kToken},
             {"QUORVEL_PASSCODE", kPasscode},
             {"XDG_CONFIG_HOME", (dir.path() / "config").string()}};
    for (auto& [k, v] : extraEnv) o.env[k] = v;
    return qvtest::runProgram(qvtest::clientPath(), args, o);
  }

  // The tunnels the proxy opened since the last call.
  std::vector<std::string> newTunnels() {
    auto all = proxy.tunnels();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  }

  // A push of a mixed set and a pull of another one, with the .exe; both
  // must arrive whole.
  void pushAndPullWithClient(const std::string& name) {
    const uint32_t seed = static_cast<uint32_t>(std::hash<std::string>{}(name));
    const auto up = mixedSet(seed);
    const fs::path local = dir.path() / "local" / name;
    writeTree(local, up);
    auto r = run({"push", local.string()});
    ASSERT_EQ(r.exitCode, 0) << "push: " << r.err;
    EXPECT_EQ(treeDiff(up, inBox(name)), "");

    const auto down = mixedSet(seed + 1);
    const fs::path seedRoot = dir.path() / "seed" / name;
    writeTree(seedRoot / (name + " out"), down);
    auto seeded = srv->seedFolder(kToken, Box::out, seedRoot);
    ASSERT_TRUE(seeded) << seeded.error().message();
    const fs::path dest = dir.path() / "pulled" / name;
    r = run({"pull", dest.string(), "--from", name + " out"});
    ASSERT_EQ(r.exitCode, 0) << "pull: " << r.err;
    EXPECT_EQ(treeDiff(down, readTree(dest)), "");
  }

  qvtest::Tinyproxy proxy{dir.path() / "proxy"};
  int port = 0;
  std::string url, target;
  size_t seen = 0;
};

TEST_F(WindowsProxy, PushAndPullGoThroughTheManualProxyUnlessBypassed) {
  const std::string viaProxy = fmt::format("127.0.0.1:{}", proxy.port());
  struct Case {
    const char* name;
    const char* bypass;
    bool tunnelled;
  } cases[] = {
      {"manual proxy", "<local>", true},
      {"bypass entry", "*.quorvel.test;<local>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    systemProxy(kDirect | kManual, viaProxy, c.bypass);
    if (HasFatalFailure()) return;
    pushAndPullWithClient(c.name);
    if (HasFatalFailure()) return;
    const auto tunnels = newTunnels();
    if (c.tunnelled) {
      ASSERT_FALSE(tunnels.empty()) << "nothing went through the proxy";
      for (const auto& t : tunnels) EXPECT_EQ(t, target);
    } else {
      EXPECT_TRUE(tunnels.empty()) << tunnels.size() << " tunnels, first to " << tunnels[0];
    }
  }
}

TEST_F(WindowsProxy, PacFileTheEnvironmentAndNoProxy) {
  // A PAC file that sends the test's names through the proxy and the rest
  // (the bridge under another name) directly.
  qvtest::ScriptedServer pacServer;
  const std::string pacProxy = fmt::format("127.0.0.1:{}", proxy.port());
  pacServer.get("/proxy.pac", [&](const devbridge::http::Request&, devbridge::http::Response& r) {
    r.status = 200;
    r.setContent(fmt::format("function FindProxyForURL(url, host) {{\n"
                             "  if (shExpMatch(host, \"*.quorvel.test\")) return \"PROXY {}\";\n"
                             "  return \"DIRECT\";\n"
                             "}}\n",
                             pacProxy),
                 "application/x-ns-proxy-autoconfig");
  });
  pacServer.start();
  const std::string pac = pacServer.url() + "/proxy.pac";
  // A port nothing listens on: a request sent there fails.
  const std::string dead = fmt::format("127.0.0.1:{}", qvtest::freePort());

  struct Case {
    const char* name;
    uint32_t flags;
    std::string proxyList, bypass, pac;
    std::map<std::string, std::string> env;
    bool tunnelled;
  } cases[] = {
      {"PAC file", kDirect | kPacUrl, "", "", pac, {}, true},
      // The script's answer comes before the manual proxy.
      {"PAC file and a manual proxy", kDirect | kPacUrl | kManual, dead, "", pac, {}, true},
      {"https_proxy over the system's",
       kDirect | kManual,
       dead,
       "",
       "",
       {{"https_proxy", proxy.url()}},
       true},
      {"no_proxy on the system's",
       kDirect | kManual,
       pacProxy,
       "",
       "",
       {{"no_proxy", qvtest::kPublicTestHost}},
       false},
      {"no proxy set", kDirect, "", "", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    systemProxy(c.flags, c.proxyList, c.bypass, c.pac);
    if (HasFatalFailure()) return;
    auto r = run({"status"}, c.env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto tunnels = newTunnels();
    if (c.tunnelled) {
      ASSERT_FALSE(tunnels.empty()) << "nothing went through the proxy";
      for (const auto& t : tunnels) EXPECT_EQ(t, target);
    } else {
      EXPECT_TRUE(tunnels.empty()) << tunnels.size() << " tunnels, first to " << tunnels[0];
    }
  }
}

TEST_F(WindowsProxy, TheSystemsProxyNeverGetsAPasswordAsBasic) {
  // The client has no password to give: it signs in with the user's logon
  // (Negotiate or NTLM through SSPI) or not at all. A proxy that offers
  // Basic only gets no Proxy-Authorization; offered the logon's methods
  // too, the client answers with one of those, never with Basic.
  struct Case {
    const char* name;
    std::vector<std::string> methods;
  } cases[] = {
      {"Basic only", {"Basic realm=\"corp\""}},
      {"Basic, NTLM and Negotiate", {"Basic realm=\"corp\"", "NTLM", "Negotiate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInProxy signIn(c.methods);
    systemProxy(kDirect | kManual, signIn.address(), "<local>");
    if (HasFatalFailure()) return;
    auto r = run({"status"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const auto heads = signIn.heads();
    ASSERT_FALSE(heads.empty()) << "the client did not go to the proxy: " << r.err;
    for (const auto& h : heads) {
      EXPECT_TRUE(h.starts_with("CONNECT " + target + " ")) << h;
      EXPECT_EQ(h.find("Basic"), std::string::npos) << h;
    }
  }
}

}  // namespace
}  // namespace transport
