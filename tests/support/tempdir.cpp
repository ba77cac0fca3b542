/*
 * Keeps a scratch folder for the lifetime of an object and reads and writes whole files in binary,
 * so that bytes come back unchanged. The constructor settles path_, str() turns a relative name
 * into a full path, and the creating members build on that. The free functions take any path and
 * do not depend on the object.
 */
#include "support/tempdir.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace qvtest {

TempDir::TempDir() {
  // A name of its own, made by a call that fails when the name is taken.
  std::random_device rd;
  for (int tries = 0;; ++tries) {
    fs::path p =
        fs::temp_directory_path() / ("qvtest-" + std::to_string(rd()) + std::to_string(rd()));
    // False means the folder already exists, so the loop draws another name. tries runs from 0 to
    // 101, so the throw comes after 102 taken names in a row.
    if (fs::create_directory(p)) {
      path_ = p;
      break;
    }
    if (tries > 100) throw std::runtime_error("no fresh temp folder");
  }
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back permissions that a test took away, or the removal fails.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::str(std::string_view rel) const {
  return str() + "/" + std::string(rel);
}

std::string TempDir::file(std::string_view rel, std::string_view content) const {
  std::string p = str(rel);
  fs::create_directories(fs::path(p).parent_path());
  // The stream is a temporary that closes at the end of this statement, so the content is flushed
  // before the path is returned.
  std::ofstream(p, std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

std::string TempDir::dir(std::string_view rel) const {
  std::string p = str(rel);
  fs::create_directories(p);
  return p;
}

void TempDir::symlink(std::string_view target, std::string_view rel) const {
  // A relative target is resolved from the link's own folder, not from the root. Unlike file(),
  // this creates no parent folders.
  fs::create_symlink(std::string(target), str(rel));
}

void writeFile(const fs::path& p, const std::string& bytes) {
  // A bare name such as "a.txt" has no parent, and create_directories fails on an empty path.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> readTree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing root gives an empty map, the same as a folder without files.
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file())
      out[fs::relative(it->path(), root).generic_string()] = readFile(it->path());
  }
  return out;
}

}  // namespace qvtest
