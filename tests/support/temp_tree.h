#pragma once
// A throwaway folder under the system's temp folder for tests that need real
// files, removed with everything in it when the object goes.
#include <functional>
#include <string>
#include <string_view>

namespace qvtest {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // The folder's absolute path, without a trailing "/".
  const std::string& root() const { return root_; }
  // root() + "/" + rel.
  std::string path(std::string_view rel) const;
  // Writes a file (creating its folders) and returns its path.
  std::string file(std::string_view rel, std::string_view content = "");
  std::string dir(std::string_view rel);
  void symlink(std::string_view target, std::string_view rel);

 private:
  std::string root_;
};

// Runs f as an unprivileged user when the tests run as root (in a child
// process, since the switch cannot be undone), so that permission bits take
// effect; otherwise runs it directly. Failures inside f fail the test.
void runUnprivileged(const std::function<void()>& f);

}  // namespace qvtest
