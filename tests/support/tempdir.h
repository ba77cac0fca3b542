#pragma once
// A fresh folder under the system's temp folder, removed with its contents.
#include <filesystem>
#include <map>
#include <string>

namespace qvtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Writes bytes to a file, creating its folders.
void writeFile(const std::filesystem::path& p, const std::string& bytes);
std::string readFile(const std::filesystem::path& p);
// Every regular file under root, by "/"-separated relative path.
std::map<std::string, std::string> readTree(const std::filesystem::path& root);

}  // namespace qvtest
