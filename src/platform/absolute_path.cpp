#include "platform/absolute_path.h"

#include <filesystem>
#include <system_error>

namespace qv {

// Through char8_t both ways: a path built from a std::string is read in the
// system's narrow code page (on Windows the ANSI one, not UTF-8), and
// generic_string() encodes it in that code page again.
std::string absoluteLocalPath(const std::string& utf8) {
  const std::filesystem::path given(std::u8string(utf8.begin(), utf8.end()));
  std::error_code ec;
  std::filesystem::path a = std::filesystem::absolute(given, ec);
  if (ec) a = given;
  const std::u8string g = a.generic_u8string();
  return std::string(g.begin(), g.end());
}

}  // namespace qv
