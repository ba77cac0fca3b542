#pragma once
// A fresh folder under the system's temp folder for tests that need real
// files, removed with everything in it when the object goes; and small
// helpers to write and read files.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace qvtest {

class TempDir {
 public:
  // Readable by others (0755), so that runUnprivileged's child can reach
  // what a test puts there.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder's absolute path as text, without a trailing "/"; with `rel`,
  // that + "/" + rel.
  std::string str() const { return path_.generic_string(); }
  std::string str(std::string_view rel) const;
  // Writes a file under the folder (creating its folders) and returns its
  // path.
  std::string file(std::string_view rel, std::string_view content = "") const;
  // Makes a folder under the folder (and its parents) and returns its path.
  std::string dir(std::string_view rel) const;
  // A symbolic link at rel pointing to target (as given).
  void symlink(std::string_view target, std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

// Writes bytes to a file, creating its folders.
void writeFile(const std::filesystem::path& p, const std::string& bytes);
std::string readFile(const std::filesystem::path& p);
// Every regular file under root, by "/"-separated relative path.
std::map<std::string, std::string> readTree(const std::filesystem::path& root);

}  // namespace qvtest
