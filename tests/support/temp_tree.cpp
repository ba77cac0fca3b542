/*
 * Makes a uniquely named folder, fills it with files, folders and links placed relative to its
 * root, and on destruction makes the tree deletable and removes it. The constructor sets root_,
 * and path() puts it in front of whatever the other members create. Apart from that, a function
 * runs a check in a forked child when the process is root and turns the child's exit status into
 * test failures.
 */
#include "support/temp_tree.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace qvtest {

TempTree::TempTree() {
  std::string tmpl = (fs::temp_directory_path() / "qvtest-XXXXXX").string();
  // mkdtemp overwrites the X's in tmpl itself, so root_ can be taken from it only afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Readable by others, for runUnprivileged.
  ::chmod(tmpl.c_str(), 0755);
  root_ = tmpl;
}

TempTree::~TempTree() {
  std::error_code ec;
  // Give back permissions a test took away, or the removal fails.
  for (auto it = fs::recursive_directory_iterator(
           root_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // This runs before increment() opens the folder, so one left at mode 0000 can be entered.
    // Links are passed over because the change would land on their target.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

std::string TempTree::path(std::string_view rel) const {
  return root_ + "/" + std::string(rel);
}

std::string TempTree::file(std::string_view rel, std::string_view content) {
  std::string p = path(rel);
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

std::string TempTree::dir(std::string_view rel) {
  std::string p = path(rel);
  fs::create_directories(p);
  return p;
}

void TempTree::symlink(std::string_view target, std::string_view rel) {
  fs::create_symlink(std::string(target), path(rel));
}

void runUnprivileged(const std::function<void()>& f) {
  if (::geteuid() != 0) {
    f();
    return;
  }
  fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    f();
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "checks failed in the unprivileged child (see above)";
}

}  // namespace qvtest
