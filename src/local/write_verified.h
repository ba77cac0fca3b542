#pragma once
// The one routine of the pull side that turns a byte stream into a finished
// local file: the bytes go to "<path>.quorvel-tmp" and through SHA-256 in
// one pass, and the file takes its final name by a rename only when it is
// whole (and, when asked, when it matches what was expected). So a local
// file is never half-written and never replaced by one that did not verify.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/textutil.h"
#include "engine/limited_reader.h"
#include "platform/fs.h"

namespace qv {

inline constexpr const char* kTmpSuffix = ".quorvel-tmp";

struct Written {
  std::string sha256;   // lower-case hex of the bytes written
  int64_t bytes = 0;    // bytes written
  bool placed = false;  // renamed into place (false: did not match `expect`)
};

// What the file must be to be put in place.
struct Expect {
  int64_t size = 0;
  std::optional<std::string> sha256;  // none: size alone
};

// Writes src to path on fs:
//  1. creates path's folder with its parents (0755);
//  2. opens path + ".quorvel-tmp" (created or truncated, 0666 before the
//     umask; a symbolic link there is not followed);
//  3. copies src into it and into SHA-256, counting bytes;
//  4. on a copy error removes the temp file and returns the error;
//  5. with expect: when the count or the digest differs, removes the temp
//     file and returns placed = false (the file at path is left alone);
//  6. sets the modification time to mtime when given (errors ignored);
//  7. renames the temp file to path, replacing a file there. A rename error
//     is returned and the temp file stays (the next attempt truncates it).
Result<Written> writeVerified(FileSystem& fs, const std::string& path, const ByteSource& src,
                              std::optional<SysTime> mtime, const Expect* expect = nullptr);

// The folder part of a "/"-separated path ("" when there is none).
std::string parentOf(const std::string& path);

}  // namespace qv
