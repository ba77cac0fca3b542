/*
 * Checks paths as plain text, without touching the file system. checkPath walks the elements from
 * left to right and stops at the first one it refuses; folderParam trims slashes and then relies
 * on it. underFolder compares bytes only and expects paths already in that form.
 */
#include "devbridge/store/paths.h"

#include <fmt/format.h>

namespace devbridge {

qv::Status checkPath(std::string_view p) {
  if (p.empty()) return qv::err("empty path");
  if (p.size() > 4096) return qv::err("path too long");
  if (p.front() == '/') return qv::errf("absolute path refused: \"{}\"", std::string(p));
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string_view el =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Catches "a//b" and also a trailing slash: for "a/" the last round starts at the end of the
    // text and finds an empty element.
    if (el.empty()) return qv::errf("empty path element in \"{}\"", std::string(p));
    if (el == "." || el == "..")
      return qv::errf("path element \"{}\" refused in \"{}\"", std::string(el), std::string(p));
    if (el.size() > 255) return qv::err("path element longer than 255 bytes");
    // Unsigned matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and be refused
    // as control characters.
    for (unsigned char c : el) {
      if (c == '\\') return qv::errf("backslash refused in \"{}\"", std::string(p));
      if (c < 0x20 || c == 0x7f) return qv::err("control character refused in path");
    }
    // Only the start of the path can name a drive, so "C:x/b" is refused while "a/C:" passes.
    if (first && el.size() >= 2 && el[1] == ':' &&
        ((el[0] >= 'a' && el[0] <= 'z') || (el[0] >= 'A' && el[0] <= 'Z'))) {
      return qv::errf("drive name refused in \"{}\"", std::string(p));
    }
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

qv::Result<std::string> folderParam(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return std::string();
  if (auto st = checkPath(p); !st) return std::unexpected(st.error());
  return std::string(p);
}

bool underFolder(std::string_view p, std::string_view folder) {
  if (folder.empty()) return true;
  if (p.size() < folder.size() || p.substr(0, folder.size()) != folder) return false;
  // The slash check keeps "ab/c" out of folder "a", although the text begins with it.
  return p.size() == folder.size() || p[folder.size()] == '/';
}

}  // namespace devbridge
