// Whether a Linux distribution's package manager (dpkg or rpm) installed
// the program, from the databases those keep.
#include "platform/package_owner.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace qv {
namespace {

namespace stdfs = std::filesystem;

// Whether path's last component is name.
bool lastComponentIs(std::string_view path, std::string_view name) {
  return path.size() > name.size() && path.substr(path.size() - name.size()) == name &&
         path[path.size() - name.size() - 1] == '/';
}

bool sameFile(const stdfs::path& a, const stdfs::path& b) {
  std::error_code ec;
  return stdfs::equivalent(a, b, ec) && !ec;
}

// The package whose dpkg file list names exe, if any.
std::optional<std::string> dpkgOwner(const stdfs::path& exe, const std::string& infoDir) {
  const std::string name = exe.filename().string();
  std::error_code ec;
  stdfs::directory_iterator it(infoDir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const stdfs::path& list = it->path();
    if (list.extension() != ".list") continue;
    std::ifstream in(list, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      // Only the few lines of the same file name are looked up on disk.
      if (!lastComponentIs(line, name) || !sameFile(line, exe)) continue;
      std::string pkg = list.stem().string();
      return pkg.substr(0, pkg.find(':'));  // "quorvel:amd64" is the package quorvel
    }
  }
  return std::nullopt;
}

// Whether the file at path holds name as one of its NUL-terminated strings
// (an rpm header keeps each file's base name so, in every database format).
// Read in blocks that overlap by the pattern's length, so that a string
// across two blocks is found.
bool holdsName(const stdfs::path& path, const std::string& name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string pattern = std::string(1, '\0') + name + std::string(1, '\0');
  std::string buf;
  std::string block(1 << 16, '\0');
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    buf.append(block.data(), static_cast<size_t>(in.gcount()));
    if (buf.find(pattern) != std::string::npos) return true;
    if (buf.size() > pattern.size()) buf.erase(0, buf.size() - pattern.size());
  }
  return false;
}

bool rpmOwns(const stdfs::path& exe, const PackageDatabases& dbs) {
  const stdfs::path folder = exe.parent_path();
  if (std::none_of(dbs.systemBinDirs.begin(), dbs.systemBinDirs.end(),
                   [&](const std::string& d) { return sameFile(d, folder); }))
    return false;
  for (const auto& dir : dbs.rpmDirs)
    for (const char* file : {"rpmdb.sqlite", "rpmdb.sqlite-wal", "Packages.db", "Packages"})
      if (holdsName(stdfs::path(dir) / file, exe.filename().string())) return true;
  return false;
}

}  // namespace

std::optional<std::string> packageOwner(const std::string& exe, const PackageDatabases& dbs) {
  std::error_code ec;
  const stdfs::path p = stdfs::absolute(exe, ec);
  if (ec || !stdfs::is_regular_file(p, ec)) return std::nullopt;
  if (auto pkg = dpkgOwner(p, dbs.dpkgInfo)) return fmt::format("the {} package (dpkg)", *pkg);
  if (rpmOwns(p, dbs)) return std::string("an rpm package");
  return std::nullopt;
}

}  // namespace qv
