#include <windows.h>
// winhttp.h needs windows.h first.
#include <winhttp.h>

#include <optional>

#include "platform/proxy.h"
#include "platform/proxy_rules.h"
#include "platform/win_text.h"

namespace qv {
namespace {

// A string that WinHTTP allocated, freed with the object.
class Owned {
 public:
  explicit Owned(LPWSTR s) : s_(s) {}
  ~Owned() {
    if (s_) GlobalFree(s_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  LPCWSTR get() const { return s_; }
  std::string text() const { return s_ ? win::narrow(s_) : ""; }

 private:
  LPWSTR s_;
};

struct Settings {
  std::string proxy;   // a proxy list; empty: direct
  std::string bypass;  // its bypass list
};

class Session {
 public:
  Session()
      : h_(WinHttpOpen(L"quorvel", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                       WINHTTP_NO_PROXY_BYPASS, 0)) {}
  ~Session() {
    if (h_) WinHttpCloseHandle(h_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  HINTERNET get() const { return h_; }

 private:
  HINTERNET h_;
};

// What automatic detection or the PAC file at pac says for url; nothing
// when neither gave an answer (no script found, or it failed), so that the
// manual settings apply, as the system's own programs do it.
std::optional<Settings> askScript(const std::string& url, bool detect, LPCWSTR pac) {
  Session session;
  if (!session.get()) return std::nullopt;
  // Bounds on the WPAD search and the script's download: a request waits
  // for this answer once per bridge, and the stop token cannot reach it.
  WinHttpSetTimeouts(session.get(), 5000, 5000, 10000, 10000);
  WINHTTP_AUTOPROXY_OPTIONS o{};
  if (detect) {
    o.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    o.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (pac) {
    o.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    o.lpszAutoConfigUrl = pac;
  }
  const std::wstring wurl = win::widen(url);
  WINHTTP_PROXY_INFO info{};
  BOOL ok = WinHttpGetProxyForUrl(session.get(), wurl.c_str(), &o, &info);
  if (!ok && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
    // A server of the script that asks who we are gets the user's logon.
    o.fAutoLogonIfChallenged = TRUE;
    ok = WinHttpGetProxyForUrl(session.get(), wurl.c_str(), &o, &info);
  }
  if (!ok) return std::nullopt;
  const Owned proxy(info.lpszProxy), bypass(info.lpszProxyBypass);
  // Anything but a named proxy (the script said DIRECT) is a direct connection.
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return Settings{};
  return Settings{proxy.text(), bypass.text()};
}

}  // namespace

std::string systemProxyFor(const std::string& url, std::string_view scheme, std::string_view host,
                           long port) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return "";
  const Owned pac(ie.lpszAutoConfigUrl), manual(ie.lpszProxy), manualBypass(ie.lpszProxyBypass);
  std::optional<Settings> s;
  if (ie.fAutoDetect || pac.get()) s = askScript(url, ie.fAutoDetect, pac.get());
  if (!s) s = Settings{manual.text(), manualBypass.text()};
  if (s->proxy.empty() || proxyBypassed(s->bypass, scheme, host, port)) return "";
  return proxyFromList(s->proxy, scheme);
}

}  // namespace qv
