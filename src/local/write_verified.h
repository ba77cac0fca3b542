#pragma once
// The one routine of the pull side that turns a byte stream into a finished
// local file: the bytes go to a temp file made afresh beside the final name
// and through SHA-256 in one pass, and the file takes its final name by a
// rename only when it is whole (and, when asked, when it matches what was
// expected). So a local file is never half-written and never replaced by
// one that did not verify.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/textutil.h"
#include "engine/limited_reader.h"
#include "local/beneath.h"
#include "platform/fs.h"

namespace qv {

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

// Writes src to the file `name` in the open folder dir:
//  1. makes the temp file "<name>.quorvel-tmp" afresh in dir with
//     createTempFor (O_EXCL, 0666 before the umask): nothing planted there
//     is written through;
//  2. copies src into it and into SHA-256, counting bytes;
//  3. on a copy error removes the temp file and returns the error;
//  4. with expect: when the count or the digest differs, removes the temp
//     file and returns placed = false (the file at `name` is left alone);
//  5. sets the modification time to mtime when given (errors ignored);
//  6. renames the temp file to `name`, replacing a file (or a symbolic link
//     itself) there, when the temp name still holds the file written
//     (replaceWritten): a file put under the temp name meanwhile fails
//     the write instead of taking the name. On a rename error the temp
//     file is removed too.
Result<Written> writeVerified(Folder& dir, const std::string& name, const ByteSource& src,
                              std::optional<SysTime> mtime, const Expect* expect = nullptr);

}  // namespace qv
