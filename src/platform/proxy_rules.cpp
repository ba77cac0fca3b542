/*
 * Turns the text of proxy settings into a decision for one request. Both list readers cut their
 * text with entries and take host and port apart with splitPort, which proxyFromList reaches
 * through proxyUrl. proxyBypassed then compares each pattern with the host by wildMatch.
 * proxyVariableSet stands apart and looks at the environment instead of a list. Nothing is kept
 * between calls.
 */
#include "platform/proxy_rules.h"

#include <cstdlib>
#include <vector>

namespace qv {
namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The non-empty entries of list, split at any of seps or white space.
std::vector<std::string_view> entries(std::string_view list, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (isSpace(list[i]) || seps.find(list[i]) != seps.npos)) ++i;
    size_t j = i;
    while (j < list.size() && !isSpace(list[j]) && seps.find(list[j]) == seps.npos) ++j;
    if (j > i) out.push_back(list.substr(i, j - i));
    i = j;
  }
  return out;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits "host:port", "[v6]:port", "host" or "[v6]" into its host and port
// text (empty when none). An unbracketed text with more than one ":" is an
// IPv6 address without a port.
void splitPort(std::string_view hp, std::string_view& host, std::string_view& port) {
  host = hp;
  port = {};
  size_t colon = std::string_view::npos;
  if (hp.starts_with('[')) {
    const size_t close = hp.find(']');
    // For "[::1]:8080" the "]" is at 4 and the colon at 5; the colons inside the brackets are
    // passed over, and the brackets stay part of host.
    if (close != hp.npos && close + 1 < hp.size() && hp[close + 1] == ':') colon = close + 1;
  } else if (hp.find(':') == hp.rfind(':')) {
    // Reached with one colon or none; with none, find gives npos and the whole text stays the
    // host.
    colon = hp.find(':');
  }
  if (colon == std::string_view::npos) return;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
}

std::string proxyUrl(std::string_view entry) {
  if (entry.find("://") != entry.npos) return std::string(entry);
  std::string_view host, port;
  splitPort(entry, host, port);
  if (host.empty()) return "";
  if (!allDigits(port)) port = "80";
  return "http://" + std::string(host) + ":" + std::string(port);
}

// "*" matches any run of characters, dots included; both texts lower-case.
bool wildMatch(std::string_view pat, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pat.size() && pat[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest "*" takes one character more and the rest of the pattern is tried
      // again. "*.b" on "a.b.b" first matches ".b" at 1 with text left over, then again at 3,
      // where both end.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool isIpv6Literal(std::string_view host) {
  return host.find(':') != host.npos || host.starts_with('[');
}

}  // namespace

std::string proxyFromList(std::string_view list, std::string_view scheme) {
  const std::string want = lowerAscii(scheme);
  std::string_view forEvery;
  for (std::string_view e : entries(list, ";")) {
    const size_t eq = e.find('=');
    const size_t sep = e.find("://");
    if (eq != e.npos && (sep == e.npos || eq < sep)) {
      if (lowerAscii(e.substr(0, eq)) == want) return proxyUrl(e.substr(eq + 1));
    } else if (forEvery.empty()) {
      // Only the first such entry is kept, and the loop goes on because a later entry of the
      // scheme's own still wins.
      forEvery = e;
    }
  }
  return forEvery.empty() ? "" : proxyUrl(forEvery);
}

bool proxyBypassed(std::string_view list, std::string_view scheme, std::string_view host,
                   long port) {
  const std::string h = lowerAscii(host);
  const std::string s = lowerAscii(scheme);
  for (std::string_view raw : entries(list, ";,")) {
    const std::string e = lowerAscii(raw);
    if (e == "<local>") {
      // An IPv6 address such as "::1" has no dot either, but is not a local name.
      if (h.find('.') == h.npos && !isIpv6Literal(h)) return true;
      continue;
    }
    if (e.starts_with('<')) continue;  // "<-loopback>" and the like: loopback is never proxied
    std::string_view rest = e;
    if (const size_t sep = rest.find("://"); sep != rest.npos) {
      if (rest.substr(0, sep) != s) continue;
      rest.remove_prefix(sep + 3);
    }
    std::string_view pat, p;
    splitPort(rest, pat, p);
    // Without a port the entry holds for every port. The digit check comes first because strtol
    // would read "80x" as 80.
    if (!p.empty() && (!allDigits(p) || std::strtol(std::string(p).c_str(), nullptr, 10) != port))
      continue;
    if (!pat.empty() && wildMatch(pat, h)) return true;
  }
  return false;
}

bool proxyVariableSet(std::string_view scheme) {
  auto set = [](const std::string& name) { return std::getenv(name.c_str()) != nullptr; };
  const std::string own = lowerAscii(scheme) + "_proxy";
  if (set(own) || set("all_proxy") || set("ALL_PROXY")) return true;
  // libcurl leaves HTTP_PROXY alone: a web server sets it from a request's
  // "Proxy:" header for the programs it runs.
  if (own == "http_proxy") return false;
  std::string upper = own;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return set(upper);
}

}  // namespace qv
