#include "bridge/api/fields.h"

namespace qv::api::fields {

void readValue(const json& j, const char* key, std::optional<std::string>& v) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) v = it->get<std::string>();
}

void readValue(const json& j, const char* key, std::vector<int64_t>& v) {
  v.clear();
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  for (const auto& n : *it)
    if (n.is_number_integer()) v.push_back(n.get<int64_t>());
}

void readValue(const json& j, const char* key, std::vector<std::string>& v) {
  v.clear();
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  for (const auto& s : *it)
    if (s.is_string()) v.push_back(s.get<std::string>());
}

}  // namespace qv::api::fields
