/*
 * Writes JSON text and reads it back leniently. The dump functions send the library's output
 * through one escaping pass, and appendJsonString skips both when the text needs neither. On the
 * way in, parseJsonPrefix runs a JsonValueScanner first, to cut off what follows the first value
 * and to learn its nesting before the recursive parser sees it. The read functions then pick
 * fields out of the parsed document.
 */
#include "core/jsonutil.h"

#include <algorithm>
#include <cmath>

namespace qv {

std::string escapeHtmlInJson(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void appendJsonString(std::string& out, std::string_view s) {
  // Printable ASCII other than the quote, the backslash and the three
  // characters written as \u escapes goes out as it is; anything else
  // (controls, non-ASCII, bytes that are not UTF-8) takes the library's
  // way, so that both ways give the same text.
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second.
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
  if (!plain) {
    out += dumpJson(json(std::string(s)));
    return;
  }
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

std::string dumpJson(const json& j) {
  // The replace handler matters: with the library's default one, dump throws on invalid UTF-8.
  return escapeHtmlInJson(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string dumpJson(const ojson& j) {
  return escapeHtmlInJson(j.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

std::string dumpJsonIndented(const ojson& j) {
  return escapeHtmlInJson(j.dump(2, ' ', false, ojson::error_handler_t::replace));
}

// All state lives in members, so a string or escape may straddle two chunks. Nothing resets it:
// use a fresh scanner for each value.
size_t JsonValueScanner::feed(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    switch (kind_) {
      case Kind::None:
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
        if (c == '{' || c == '[') {
          kind_ = Kind::Container;
          depth_ = maxDepth_ = 1;
        } else if (c == '"') {
          kind_ = Kind::String;
        } else {
          kind_ = Kind::Scalar;
        }
        break;
      case Kind::String:
        if (escape_)
          escape_ = false;
        else if (c == '\\')
          escape_ = true;
        else if (c == '"')
          return i + 1;
        break;
      case Kind::Scalar:
        // A scalar shows its end only by the character after it, which is left unconsumed: "12,"
        // gives 2, while "[1]," gives 3.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ']' || c == '}' ||
            c == '{' || c == '[' || c == '"')
          return i;
        break;
      case Kind::Container:
        if (inStr_) {
          if (escape_)
            escape_ = false;
          else if (c == '\\')
            escape_ = true;
          else if (c == '"')
            inStr_ = false;
        } else if (c == '"') {
          inStr_ = true;
        } else if (c == '{' || c == '[') {
          maxDepth_ = std::max(maxDepth_, ++depth_);
        } else if (c == '}' || c == ']') {
          // Brackets are counted, not paired: "[}" ends here too, and the parser rejects it later.
          if (--depth_ == 0) return i + 1;
        }
        break;
    }
  }
  return npos;
}

Result<json> parseJsonPrefix(std::string_view text) {
  JsonValueScanner scan;
  size_t n = scan.feed(text);
  // No end found: a bare number up to the last byte, a truncated value or blank text. The parser
  // judges the whole.
  if (n == JsonValueScanner::npos) n = text.size();
  try {
    // The parser recurses per level: cap the nesting so that a hostile
    // answer cannot exhaust the stack.
    if (scan.maxDepth() > kMaxJsonDepth) return err(std::string(kJsonTooDeep));
    return json::parse(text.substr(0, n));
  } catch (const json::exception& e) {
    return err(invalidJsonText(e));
  }
}

std::string invalidJsonText(const std::exception& e) {
  std::string what = e.what();
  if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
  return "invalid JSON: " + what;
}

void readStr(const json& j, const char* key, std::string& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}

void readInt(const json& j, const char* key, int64_t& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_number_integer()) {
    // A larger unsigned value would turn negative in the conversion, so out keeps its old value.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return;
    out = it->get<int64_t>();
  } else if (it->is_number_float()) {
    double d = it->get<double>();
    // Whole floats count as integers: 1e3 reads as 1000, 1.5 is ignored. The bound lies just under
    // 2^63, which keeps the cast defined.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
      out = static_cast<int64_t>(d);
  }
}

void readBool(const json& j, const char* key, bool& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it != j.end() && it->is_boolean()) out = it->get<bool>();
}

}  // namespace qv
