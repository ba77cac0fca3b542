#pragma once
// What the store deals in: the two boxes of an account, a stored file's
// facts, a listing's entries, and errors that carry an HTTP status.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/textutil.h"

namespace devbridge {

namespace fs = std::filesystem;

enum class Box { in, out };
std::string_view boxName(Box b);
std::optional<Box> parseBox(std::string_view s);

struct FileInfo {
  std::string path;
  int64_t size = 0;
  qv::SysTime mtime{};
  std::string sha256;  // lower-case hex; empty when not asked for
};

struct ListEntry {
  std::string name;
  std::string path;
  bool dir = false;
  int64_t size = 0;
  qv::SysTime mtime{};
  std::optional<std::string> sha256;  // none for folders
};

int64_t nanos(qv::SysTime t);  // since the epoch

// An error carrying an HTTP status for the answer.
qv::Error httpError(int status, std::string message);

// A file-system error told as "<what>: <reason>", the store's own form,
// keeping its errno; an error without one is passed on as it is.
qv::Error sysErrorAs(std::string_view what, const qv::Error& e);
// Why a file-system call failed: the system's text for its errno, or the
// error's own message when it carries none.
std::string reasonOf(const qv::Error& e);

}  // namespace devbridge
