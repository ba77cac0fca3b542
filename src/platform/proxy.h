#pragma once
// The proxy of the system's own settings, for requests the environment
// names no proxy for. The environment wins when it names one (libcurl reads
// https_proxy and its kin itself), and no_proxy applies to the system's
// proxy as it does to the variables'.
//
// Windows: the user's settings as WinHTTP reads them (what Internet
// Options, a group policy or a company's setup wrote): automatic detection
// (WPAD) and a PAC file's address are asked for the request's URL first;
// when they give nothing (no script found, or it failed), the manual proxy
// with its bypass list. Elsewhere the environment is the only source: no
// system proxy.
#include <map>
#include <string>
#include <string_view>

#include "core/mutex.h"

namespace qv {

// The system's proxy for a request to url (whose scheme, host and port
// are given apart), as libcurl takes it ("http://proxy.example:8080");
// empty: connect directly. Each call asks anew, and asking may take
// seconds (a PAC file fetched, a WPAD search on the network).
std::string systemProxyFor(const std::string& url, std::string_view scheme, std::string_view host,
                           long port);

// The choice of one HTTP client: the system is asked once per scheme, host
// and port (a PAC script that chooses by the path is taken at the first
// path asked for), the environment at every request.
class ProxyChoice {
 public:
  // The system's proxy for url, or empty: none, or the environment decides.
  std::string forUrl(const std::string& url, const std::string& scheme, const std::string& host,
                     long port);

 private:
  // Held while the system is asked, so that requests that start together
  // wait for one answer instead of each fetching the PAC file.
  Mutex mu_;
  std::map<std::string, std::string> known_ GUARDED_BY(mu_);  // "scheme://host:port" -> proxy
};

}  // namespace qv
