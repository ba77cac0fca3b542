#include "local/local_path.h"

#include "local/index.h"

namespace qv {
namespace {

std::string_view trimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// "C:" at the start: a drive name where the program runs on Windows. Refused
// on every system, so that one manifest means the same everywhere.
bool hasDriveName(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// "//host/share" at the start (either slash may be a backslash): a volume
// name on Windows (a network share, or "//./C:", "//?/C:" for devices),
// where it would name a place outside the folder. Refused on every system,
// like a drive name.
bool hasVolumeName(std::string_view s) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (s.size() < 5 || !sep(s[0]) || !sep(s[1]) || sep(s[2])) return false;
  size_t i = 2;
  while (i < s.size() && !sep(s[i])) ++i;     // the host
  return i + 1 < s.size() && !sep(s[i + 1]);  // a separator, then a share
}

}  // namespace

LocalPath::LocalPath(std::string dest, std::string_view from)
    : dest_(std::move(dest)), prefix_(trimSlashes(from)) {}

std::string_view LocalPath::strip(std::string_view p) const {
  if (prefix_.empty()) return p;
  if (p.starts_with(prefix_)) p.remove_prefix(prefix_.size());
  if (p.starts_with('/')) p.remove_prefix(1);
  return p;
}

std::string LocalPath::operator()(std::string_view p) const {
  std::string_view rest = strip(p);
  // The system separator is "/" here; the join absorbs a leading one.
  if (dest_.empty()) return cleanPath(trimSlashes(rest));
  std::string joined = dest_;
  joined += '/';
  joined += rest;
  return cleanPath(joined);
}

std::string_view LocalPath::tail(std::string_view p) const {
  std::string_view rest = strip(p);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return rest;
}

std::string LocalPath::rel(std::string_view p) const {
  return cleanPath(tail(p));
}

bool LocalPath::refused(std::string_view p) const {
  std::string_view rest = strip(p);
  if (rest.find('\0') != std::string_view::npos) return true;  // would cut the name short
  if (hasDriveName(rest) || hasVolumeName(rest)) return true;
  // Joined under the folder, rest leaves it (or is the folder) exactly when
  // its own cleaned form, taken as relative, is "." or climbs out with "..".
  std::string c = cleanPath(tail(p));
  return c == "." || c == ".." || c.starts_with("../");
}

}  // namespace qv
