/*
 * Turns the raw bytes of a request head into a Request, then works out from its fields how the
 * body is framed. The caller finds the end of the head with headEnd, gives that span to parseHead,
 * and passes the resulting Request to framing. Refusals are returned as a HeadError carrying a
 * status, built by refuse, and the first one found ends the parse. The functions share no state,
 * and the Request owns copies of its strings, so it outlives the buffer.
 */
#include "devbridge/http/request.h"

#include <algorithm>
#include <charconv>

#include "devbridge/http/field_text.h"

namespace devbridge::http {

namespace {

// The cast matters: std::isalnum is undefined for a negative char, which a byte above 0x7f can be.
bool isTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty string is not a token, so a header line such as ": x" is refused by parseHead.
bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::unexpected<HeadError> refuse(int status, std::string reason) {
  return std::unexpected(HeadError{status, std::move(reason)});
}

}  // namespace

// Tells an absent field from one with an empty value, which header() returns alike as "".
bool Request::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return iequals(h.name, name); });
}

std::string Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return {};
}

bool Request::hasParam(std::string_view name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

// The first match wins: for "a=1&a=2", param("a") is "1". Names are compared after decoding and,
// unlike header names, with case.
std::string Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". The result may hold any byte,
// including NUL from "%00".
std::string urlDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both hex digits must lie inside s. "%4" at the end fails this test and is copied as it
    // stands; "%41" passes and gives 4 * 16 + 1 = 65, 'A'.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

// For "GET / HTTP/1.1\r\n\r\n" the first LF is at 15, CR and LF follow at 16 and 17, and the
// result is 18. Bytes from that offset on belong to the body.
size_t headEnd(std::string_view buf) {
  // The head ends at the first empty line; a line may end in CRLF or LF.
  for (size_t pos = buf.find('\n'); pos != std::string_view::npos; pos = buf.find('\n', pos + 1)) {
    if (pos + 1 < buf.size() && buf[pos + 1] == '\n') return pos + 2;
    if (pos + 2 < buf.size() && buf[pos + 1] == '\r' && buf[pos + 2] == '\n') return pos + 3;
  }
  return std::string_view::npos;
}

std::expected<Request, HeadError> parseHead(std::string_view head, const HeadLimits& limits) {
  if (head.size() > limits.maxBytes) return refuse(431, "request head too large");
  // Splits off one line without its CRLF or LF.
  auto nextLine = [&head](std::string_view& line) {
    // A remainder without an LF is not handed out as a line; nextLine then returns false and head
    // keeps it.
    size_t nl = head.find('\n');
    if (nl == std::string_view::npos) return false;
    line = head.substr(0, nl);
    head.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  };
  std::string_view line;
  // Empty lines before the request line are tolerated (a client's stray CRLF
  // after a body).
  do {
    if (!nextLine(line)) return refuse(400, "no request line");
  } while (line.empty());

  Request r;
  size_t sp1 = line.find(' ');
  // Without the test, npos + 1 would wrap to 0 and the search would start again from the front.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return refuse(400, "malformed request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return refuse(400, "malformed method");
  if (target.empty() || target.front() != '/') return refuse(400, "malformed request target");
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return refuse(400, "malformed request target");
  }
  if (version == "HTTP/1.1") {
    r.minorVersion = 1;
  } else if (version == "HTTP/1.0") {
    r.minorVersion = 0;
  } else if (version.size() == 8 && version.starts_with("HTTP/") &&
             std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.' &&
             std::isdigit(static_cast<unsigned char>(version[7]))) {
    return refuse(505, "HTTP version not supported");
  } else {
    return refuse(400, "malformed HTTP version");
  }
  r.method = std::string(method);
  r.target = std::string(target);
  size_t q = target.find('?');
  // The split at '?' comes before decoding, so "/a%3Fb?c=1" has the path "/a?b" and the query
  // "c=1". A '+' in the path stays a '+'.
  r.path = urlDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    r.query = std::string(target.substr(q + 1));
    // A view into r.query, which must not change while the loop runs.
    std::string_view rest = r.query;
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view kv = rest.substr(0, amp);
      // Skips the empty piece in "a=1&&b=2".
      if (!kv.empty()) {
        // Cut at the first '=' and decoded afterwards: "a=b=c" gives "a" and "b=c", "flag" gives
        // "flag" and "", and an escaped "%26" in a value does not split the pair.
        size_t eq = kv.find('=');
        r.params.emplace_back(
            urlDecode(kv.substr(0, eq), true),
            eq == std::string_view::npos ? "" : urlDecode(kv.substr(eq + 1), true));
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }

  while (nextLine(line) && !line.empty()) {
    if (line.front() == ' ' || line.front() == '\t')
      return refuse(400, "folded header line");  // obsolete folding: refused
    // Tested before the field is added, so exactly maxFields fields pass and the next one is
    // refused.
    if (r.headers.size() == limits.maxFields) return refuse(431, "too many header fields");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refuse(400, "header line without a colon");
    std::string_view name = line.substr(0, colon);
    // A space is not a token character, so "Host : x" is refused rather than trimmed.
    if (!isToken(name)) return refuse(400, "malformed header name");
    std::string_view value = trimOws(line.substr(colon + 1));
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
        return refuse(400, "control byte in a header value");
    }
    r.headers.push_back({std::string(name), std::string(value)});
  }
  return r;
}

std::expected<Framing, HeadError> framing(const Request& r) {
  Framing f;
  bool sawLength = false, sawCoding = false, close = false, keepAliveAsked = false;
  for (const auto& h : r.headers) {
    if (iequals(h.name, "Content-Length")) {
      int64_t n = -1;
      std::string_view v = h.value;
      // from_chars stops at the first byte that is no digit, so for "12abc" p falls short of the
      // end and the field is refused; so is a value too large for int64_t.
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0)
        return refuse(400, "malformed Content-Length");
      // A repeated length is accepted when the numbers agree: 5 and 5 pass, 5 and 6 do not.
      if (sawLength && n != f.length) return refuse(400, "conflicting Content-Length fields");
      sawLength = true;
      f.length = n;
    } else if (iequals(h.name, "Transfer-Encoding")) {
      bool ok = true;
      eachElement(h.value, [&](std::string_view coding) {
        // Only "chunked" is understood, and it must come last.
        if (f.kind == Framing::Kind::chunked || !iequals(coding, "chunked")) ok = false;
        if (iequals(coding, "chunked")) f.kind = Framing::Kind::chunked;
      });
      // "gzip, chunked" fails through ok, and an empty value fails because kind was not set. A
      // second "chunked", even in another field, fails as well, since f.kind outlives the field.
      if (!ok || f.kind != Framing::Kind::chunked)
        return refuse(501, "transfer coding not supported: " + h.value);
      sawCoding = true;
    } else if (iequals(h.name, "Expect")) {
      if (iequals(h.value, "100-continue")) f.expectContinue = r.minorVersion >= 1;
    } else if (iequals(h.name, "Connection")) {
      eachElement(h.value, [&](std::string_view opt) {
        if (iequals(opt, "close")) close = true;
        if (iequals(opt, "keep-alive")) keepAliveAsked = true;
      });
    }
  }
  // HTTP/1.0 keeps the connection only when asked; "close" always wins.
  f.keepAlive = !close && (r.minorVersion >= 1 || keepAliveAsked);
  // Checked after the loop because the two fields can come in either order.
  if (sawCoding && sawLength)
    return refuse(400, "both Transfer-Encoding and Content-Length");  // a smuggling vector
  if (sawCoding && r.minorVersion == 0) return refuse(400, "chunked body in HTTP/1.0");
  // "Content-Length: 0" becomes Kind::none, and the next line then drops expectContinue, as there
  // is no body to wait for.
  if (sawLength) f.kind = f.length > 0 ? Framing::Kind::length : Framing::Kind::none;
  if (f.kind == Framing::Kind::none) f.expectContinue = false;
  return f;
}

}  // namespace devbridge::http
