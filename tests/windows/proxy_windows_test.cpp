// The system's proxy settings as the client takes them on Windows: written
// where Internet Options keeps them for the current user, read back through
// WinHTTP. (Traffic through such a proxy, and a PAC file, are the
// end-to-end test's: tests/transport/windows_proxy_test.cpp.)
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy.h"

namespace qv {
namespace {

constexpr const wchar_t* kConnections =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr const wchar_t* kValue = L"DefaultConnectionSettings";

// Flags of the settings record.
constexpr uint32_t kDirect = 1, kManual = 2, kPacUrl = 4, kDetect = 8;

// The record Internet Options writes: version, a change counter, the
// flags, then the proxy list, the bypass list and the PAC address, each as
// a length and its bytes, then fields this client does not read.
std::vector<BYTE> settingsRecord(uint32_t flags, const std::string& proxy,
                                 const std::string& bypass, const std::string& pac) {
  std::vector<BYTE> out;
  auto word = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
  };
  auto text = [&](const std::string& s) {
    word(static_cast<uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  };
  word(0x46);
  word(7);
  word(flags);
  text(proxy);
  text(bypass);
  text(pac);
  out.resize(out.size() + 32, 0);
  return out;
}

// Sets the user's settings for the life of the object, and puts back what
// was there.
class UserProxySettings {
 public:
  UserProxySettings() {
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0,
                              KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    DWORD size = 0;
    if (RegQueryValueExW(key_, kValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      old_.emplace(size);
      RegQueryValueExW(key_, kValue, nullptr, nullptr, old_->data(), &size);
    }
  }
  ~UserProxySettings() {
    if (old_)
      RegSetValueExW(key_, kValue, 0, REG_BINARY, old_->data(), static_cast<DWORD>(old_->size()));
    else
      RegDeleteValueW(key_, kValue);
    RegCloseKey(key_);
  }
  void set(uint32_t flags, const std::string& proxy, const std::string& bypass,
           const std::string& pac = "") {
    const auto rec = settingsRecord(flags, proxy, bypass, pac);
    ASSERT_EQ(
        RegSetValueExW(key_, kValue, 0, REG_BINARY, rec.data(), static_cast<DWORD>(rec.size())),
        ERROR_SUCCESS);
  }

 private:
  HKEY key_ = nullptr;
  std::optional<std::vector<BYTE>> old_;
};

// Sets (or, with nothing, clears) an environment variable for the life of
// the object, for the C runtime's getenv as for the system's.
class Env {
 public:
  Env(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    put(value);
  }
  ~Env() { put(old_); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  void put(const std::optional<std::string>& v) {
    _putenv_s(name_.c_str(), v ? v->c_str() : "");
    SetEnvironmentVariableA(name_.c_str(), v ? v->c_str() : nullptr);
  }
  std::string name_;
  std::optional<std::string> old_;
};

struct Request {
  const char* url;
  const char* scheme;
  const char* host;
  long port;
};

std::string proxyFor(const Request& r) {
  return systemProxyFor(r.url, r.scheme, r.host, r.port);
}

const Request kBridge{"https://bridge.partner.example/api/share", "https", "bridge.partner.example",
                      443};

TEST(WindowsSystemProxy, ManualSettingsWithTheirBypassList) {
  UserProxySettings settings;
  struct Case {
    const char* name;
    uint32_t flags;
    const char* proxy;
    const char* bypass;
    Request req;
    const char* want;
  } cases[] = {
      {"one proxy for all", kDirect | kManual, "proxy.corp.example:3128", "", kBridge,
       "http://proxy.corp.example:3128"},
      {"a proxy per scheme", kDirect | kManual,
       "http=web.corp.example:80;https=tls.corp.example:8443", "", kBridge,
       "http://tls.corp.example:8443"},
      {"a proxy for http only", kDirect | kManual, "http=web.corp.example:80", "", kBridge, ""},
      {"the host in the bypass list", kDirect | kManual, "proxy.corp.example:3128",
       "*.corp.example;bridge.partner.example", kBridge, ""},
      {"another host in the bypass list", kDirect | kManual, "proxy.corp.example:3128",
       "*.corp.example;<local>", kBridge, "http://proxy.corp.example:3128"},
      {"<local> and a name without a dot",
       kDirect | kManual,
       "proxy.corp.example:3128",
       "*.corp.example;<local>",
       {"https://files/api/share", "https", "files", 443},
       ""},
      {"the proxy ticked off", kDirect, "proxy.corp.example:3128", "", kBridge, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.set(c.flags, c.proxy, c.bypass);
    EXPECT_EQ(proxyFor(c.req), c.want);
  }
}

TEST(WindowsSystemProxy, AScriptThatCannotBeHadLeavesTheManualSettings) {
  // Nothing answers on port 9 of this machine, and this network has no
  // WPAD: the system's own programs then take the manual proxy, and so does
  // the client.
  UserProxySettings settings;
  settings.set(kDirect | kManual | kPacUrl | kDetect, "proxy.corp.example:3128", "",
               "http://127.0.0.1:9/proxy.pac");
  EXPECT_EQ(proxyFor(kBridge), "http://proxy.corp.example:3128");
}

TEST(WindowsSystemProxy, TheEnvironmentDecidesWhenItNamesAProxy) {
  UserProxySettings settings;
  settings.set(kDirect | kManual, "proxy.corp.example:3128", "");
  std::vector<std::unique_ptr<Env>> clear;
  for (const char* v : {"https_proxy", "http_proxy", "all_proxy", "no_proxy"})
    clear.push_back(std::make_unique<Env>(v, std::nullopt));
  struct Case {
    const char* name;
    const char* var;  // null: none set
    Request req;
    bool system;
  } cases[] = {
      {"no variable", nullptr, kBridge, true},
      {"https_proxy", "https_proxy", kBridge, false},
      {"HTTPS_PROXY", "HTTPS_PROXY", kBridge, false},
      {"all_proxy", "all_proxy", kBridge, false},
      {"http_proxy, an https request", "http_proxy", kBridge, true},
      {"http_proxy, an http request",
       "http_proxy",
       {"http://bridge.partner.example/api/share", "http", "bridge.partner.example", 80},
       false},
      // libcurl applies no_proxy to the system's proxy itself
      {"no_proxy", "no_proxy", kBridge, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Env> set;
    if (c.var) set.emplace(c.var, "http://elsewhere.example:8080");
    ProxyChoice choice;
    EXPECT_EQ(choice.forUrl(c.req.url, c.req.scheme, c.req.host, c.req.port),
              c.system ? "http://proxy.corp.example:3128" : "");
  }
}

TEST(WindowsSystemProxy, AClientAsksTheSystemOncePerBridge) {
  UserProxySettings settings;
  settings.set(kDirect | kManual, "proxy.corp.example:3128", "");
  ProxyChoice choice;
  const Request& r = kBridge;
  EXPECT_EQ(choice.forUrl(r.url, r.scheme, r.host, r.port), "http://proxy.corp.example:3128");
  // Settings changed while the client runs are taken by the next run.
  settings.set(kDirect, "", "");
  EXPECT_EQ(choice.forUrl("https://bridge.partner.example/api/plan", r.scheme, r.host, r.port),
            "http://proxy.corp.example:3128");
  EXPECT_EQ(ProxyChoice().forUrl(r.url, r.scheme, r.host, r.port), "");
}

}  // namespace
}  // namespace qv
