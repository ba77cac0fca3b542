#pragma once
// The text of header fields: names compared without case, values trimmed
// of optional white space and split at commas into their elements.
#include <algorithm>
#include <cctype>
#include <string_view>

namespace devbridge::http {

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Without the spaces and tabs around it.
inline std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f on each comma-separated element of a field value, trimmed.
template <class F>
void eachElement(std::string_view v, F f) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    f(trimOws(v.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

}  // namespace devbridge::http
