/*
 * Takes URLs apart and joins them with libcurl's URL parser, and judges hosts and status codes
 * with plain parsing of its own. The two libcurl functions each create a handle, copy what they
 * need out of it and release it before returning, so calls share no state. The loopback test tries
 * the IPv4 parser first and then the IPv6 one; it asks no resolver, so a host that is neither
 * localhost nor an address gives false.
 */
#include "bridge/url.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/textutil.h"

namespace qv {

std::optional<UrlParts> parseUrl(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      UrlParts p;
      p.scheme = asciiLower(scheme);
      p.host = asciiLower(host);
      // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, so https gives 443.
      // Where no port is known the field stays 0.
      if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port)
        p.port = std::strtol(port, nullptr, 10);
      out = p;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

namespace {

// A dotted-decimal IPv4 address: four parts of 1 to 3 digits, each at most
// 255.
std::optional<uint32_t> parseIpv4(std::string_view h) {
  uint32_t addr = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (h.empty() || h.front() != '.') return std::nullopt;
      h.remove_prefix(1);
    }
    size_t n = 0;
    unsigned v = 0;
    // At most three digits are taken: in "1270.0.0.1" the fourth digit then stands where a dot is
    // due, and the address is refused.
    while (n < h.size() && n < 3 && std::isdigit(static_cast<unsigned char>(h[n])))
      v = v * 10 + static_cast<unsigned>(h[n++] - '0');
    if (n == 0 || v > 255) return std::nullopt;
    h.remove_prefix(n);
    addr = (addr << 8) | v;
  }
  if (!h.empty()) return std::nullopt;
  return addr;
}

// An IPv6 address as its eight 16-bit groups ("::" shorthand and a dotted
// IPv4 tail allowed, no zone).
std::optional<std::array<uint16_t, 8>> parseIpv6(std::string_view h) {
  std::vector<uint16_t> head, tail;
  bool gap = false;
  if (h.starts_with("::")) {
    gap = true;
    h.remove_prefix(2);
  }
  while (!h.empty()) {
    // Groups before "::" go to head, those after it to tail; how many zeros lie between is known
    // only at the end.
    auto& groups = gap ? tail : head;
    if (auto v4 = parseIpv4(h)) {  // the last 32 bits in dotted form
      groups.push_back(static_cast<uint16_t>(*v4 >> 16));
      groups.push_back(static_cast<uint16_t>(*v4 & 0xFFFF));
      h = {};
      break;
    }
    size_t n = 0;
    unsigned v = 0;
    while (n < h.size() && n < 4 && std::isxdigit(static_cast<unsigned char>(h[n]))) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(h[n++])));
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    if (n == 0) return std::nullopt;
    groups.push_back(static_cast<uint16_t>(v));
    h.remove_prefix(n);
    if (h.empty()) break;
    if (h.starts_with("::")) {
      if (gap) return std::nullopt;
      gap = true;
      h.remove_prefix(2);
    } else if (h.front() == ':' && h.size() > 1) {
      h.remove_prefix(1);
    } else {
      return std::nullopt;
    }
  }
  const size_t total = head.size() + tail.size();
  // Without "::" exactly eight groups are needed; with it at most seven, as it must stand for at
  // least one zero group.
  if (total > 8 || (!gap && total != 8) || (gap && total == 8)) return std::nullopt;
  std::array<uint16_t, 8> out{};
  std::copy(head.begin(), head.end(), out.begin());
  // The tail is right-aligned and the zeros of out fill the gap: "::1" sets only the last group.
  std::copy(tail.begin(), tail.end(), out.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return out;
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
  std::string h = asciiLower(host);
  if (h == "localhost") return true;
  if (auto v4 = parseIpv4(h)) return (*v4 >> 24) == 127;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto v6 = parseIpv6(h);
  if (!v6) return false;
  const auto& g = *v6;
  const bool zeros5 = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
  if (zeros5 && g[5] == 0 && g[6] == 0 && g[7] == 1) return true;  // ::1
  // ::ffff:127.x.y.z reaches the IPv4 loopback.
  return zeros5 && g[5] == 0xFFFF && (g[6] >> 8) == 127;
}

std::string resolveUrl(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  std::string out;
  // Setting a URL on a handle that already holds one resolves it against the first, so the base
  // must go in before ref: with base path /a/b, "c" gives /a/c.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace qv
