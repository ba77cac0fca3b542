#include <windows.h>
// winhttp.h needs windows.h first.
#include <winhttp.h>

#include <optional>

#include "platform/proxy.h"
#include "platform/proxy_rules.h"
#include "platform/win_text.h"

namespace qv {
namespace {

// What WinHTTP allocated for a string, freed with it.
std::string take(LPWSTR s) {
  if (!s) return "";
  std::string out = win::narrow(s);
  GlobalFree(s);
  return out;
}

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
  Settings s;
  const bool named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  std::string proxy = take(info.lpszProxy);
  std::string bypass = take(info.lpszProxyBypass);
  if (named) s = {std::move(proxy), std::move(bypass)};
  return s;
}

}  // namespace

std::string systemProxyFor(const std::string& url, std::string_view scheme, std::string_view host,
                           long port) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return "";
  const LPWSTR pac = ie.lpszAutoConfigUrl;
  std::optional<Settings> s;
  if (ie.fAutoDetect || pac) s = askScript(url, ie.fAutoDetect, pac);
  std::string manual = take(ie.lpszProxy);
  std::string manualBypass = take(ie.lpszProxyBypass);
  take(ie.lpszAutoConfigUrl);
  if (!s) s = Settings{std::move(manual), std::move(manualBypass)};
  if (s->proxy.empty() || proxyBypassed(s->bypass, scheme, host, port)) return "";
  return proxyFromList(s->proxy, scheme);
}

}  // namespace qv
