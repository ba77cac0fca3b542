#pragma once
// How a push names its files: the positional path made absolute, the remote
// prefix taken from it (or from --to), and each local path under that
// prefix. verify names the files it compares the same way, so both take
// these from here rather than from the push itself.
#include <string>
#include <string_view>
#include <utility>

namespace qv {

// Local rel to remote path: prefix + "/" + rel, or rel when the prefix is
// empty.
class RemotePath {
 public:
  explicit RemotePath(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string operator()(std::string_view rel) const;
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
};

// The remote prefix of a push: `to` when given, else the last element of the
// absolute folder path (none for a single file); backslashes become "/" and
// leading and trailing "/" are dropped.
std::string remotePrefix(const std::string& to, const std::string& absPath, bool isFolder);

// The positional path made absolute against the current folder, cleaned.
std::string absolutePath(const std::string& p);

}  // namespace qv
