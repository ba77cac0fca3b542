#pragma once
// The texts of the Windows proxy settings, read apart from the calls that
// fetch them so that every system builds and tests them.
//
// A proxy list (Internet Options' "ProxyServer", or what a PAC script
// chose, as WinHTTP hands them over) holds entries separated by ";" or
// white space: "host:port" for every scheme, or "scheme=host:port" for one
// ("http=proxy:3128;https=proxy:3129"). A bypass list holds entries
// separated by ";", "," or white space: host names and addresses with "*"
// standing for any run of characters ("*.corp.example", "10.*"), each
// optionally with "scheme://" before it and ":port" after it, and
// "<local>", which stands for every host name without a dot.
#include <string>
#include <string_view>

namespace qv {

// The proxy that list names for requests of scheme ("http" or "https"), in
// the form libcurl takes ("http://proxy.example:8080"); empty when it names
// none for that scheme. An entry of the scheme's own comes before one for
// every scheme; "socks=" entries are not used (WinHTTP itself ignores
// them). A proxy without a port gets 80, as Internet Options gives it.
std::string proxyFromList(std::string_view list, std::string_view scheme);

// True when the bypass list names the host (compared without case) of a
// request of scheme to port.
bool proxyBypassed(std::string_view list, std::string_view scheme, std::string_view host,
                   long port);

// True when the environment holds one of the proxy variables that libcurl
// reads for scheme (scheme_proxy, its upper-case form for all but http, then
// all_proxy and ALL_PROXY), even an empty one: libcurl then goes by the
// environment, and an empty value means no proxy. no_proxy is not one of
// them: libcurl applies it to any proxy, the system's too.
bool proxyVariableSet(std::string_view scheme);

}  // namespace qv
