#include "core/jsonutil.h"

#include <cmath>

namespace qv {

std::string escapeHtmlInJson(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string dumpJson(const json& j) {
  return escapeHtmlInJson(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string dumpJson(const ojson& j) {
  return escapeHtmlInJson(j.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

std::string dumpJsonIndented(const ojson& j) {
  return escapeHtmlInJson(j.dump(2, ' ', false, ojson::error_handler_t::replace));
}

namespace {

// Length of the first complete JSON value in text, found by a small scanner
// that tracks strings and nesting; npos when text holds no complete value.
size_t firstValueLength(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  if (i == t.size()) return std::string_view::npos;
  char c = t[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool inStr = false;
    for (; i < t.size(); ++i) {
      char d = t[i];
      if (inStr) {
        if (d == '\\') ++i;
        else if (d == '"') inStr = false;
      } else if (d == '"') {
        inStr = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '"') {
    for (++i; i < t.size(); ++i) {
      if (t[i] == '\\') ++i;
      else if (t[i] == '"') return i + 1;
    }
    return std::string_view::npos;
  }
  // A scalar: up to the next delimiter.
  while (i < t.size() && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' && t[i] != '\r' &&
         t[i] != ',' && t[i] != ']' && t[i] != '}' && t[i] != '{' && t[i] != '[' && t[i] != '"')
    ++i;
  return i;
}

}  // namespace

Result<json> parseJsonPrefix(std::string_view text) {
  size_t n = firstValueLength(text);
  if (n == std::string_view::npos) n = text.size();
  try {
    // Deep nesting is bounded by the parser's own recursion; cap it so that a
    // hostile answer cannot exhaust the stack.
    int depth = 0, maxDepth = 0;
    bool inStr = false;
    for (size_t i = 0; i < n; ++i) {
      char d = text[i];
      if (inStr) {
        if (d == '\\') ++i;
        else if (d == '"') inStr = false;
      } else if (d == '"') {
        inStr = true;
      } else if (d == '{' || d == '[') {
        maxDepth = std::max(maxDepth, ++depth);
      } else if (d == '}' || d == ']') {
        --depth;
      }
    }
    if (maxDepth > 512) return err("invalid JSON: nested too deeply");
    return json::parse(text.substr(0, n));
  } catch (const json::exception& e) {
    std::string what = e.what();
    // nlohmann's texts start with "[json.exception.parse_error.101] "; keep the rest.
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    return err("invalid JSON: " + what);
  }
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
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return;
    out = it->get<int64_t>();
  } else if (it->is_number_float()) {
    double d = it->get<double>();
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
