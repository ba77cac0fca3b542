#pragma once
// URLs and host names as the HTTP client judges them: the parts of an
// absolute URL, a redirect target resolved against the URL it came from,
// and whether a host is this machine (which decides whether plain http
// and a direct connection are allowed).
#include <optional>
#include <string>

namespace qv {

// Parts of an absolute URL (lower-case scheme and host); empty on a bad URL.
struct UrlParts {
  std::string scheme;
  std::string host;
  long port = 0;
};
std::optional<UrlParts> parseUrl(const std::string& url);

// ref resolved against base, as a browser resolves a link; empty when
// either is unusable.
std::string resolveUrl(const std::string& base, const std::string& ref);

// A status whose Location sends the request on: 301, 302, 303, 307, 308.
bool isRedirect(long code);

// The host names this machine whatever the resolver says: "localhost", an
// IPv4 address in 127.0.0.0/8 (dotted decimal), or the IPv6 loopback
// address ("::1" in any spelling, bracketed or not, or an IPv4-mapped
// 127.x.y.z). Names that merely resolve to such an address are not.
bool isLoopbackHost(const std::string& host);

}  // namespace qv
