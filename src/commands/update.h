#pragma once
// The update command's work on what it is given, so that a test can point it
// at a copy of the executable, fault its file system and read its output.
#include <string>

#include "bridge/http.h"
#include "commands/update_signature.h"
#include "core/error.h"
#include "engine/console_out.h"
#include "platform/fs.h"

namespace qv {

struct UpdateEnv {
  FileSystem& fs;
  // The executable to replace; empty: the running one.
  std::string exe;
  // The transport of both requests (the default one but for tests).
  HttpOptions http;
  // Its lines go to out() (standard output).
  ConsoleOut& out;
  // The Ed25519 public key (PEM) whose signature a download must carry;
  // empty: update refuses before any request. The one built in but for
  // tests, which sign with keys of their own.
  std::string releaseKey{builtinReleaseKey()};
};

// Asks the bridge at baseUrl for the current version and, when it is not
// this build's, downloads the build for this system and puts it in place of
// the executable (installExecutable: the previous one is kept at E + ".old",
// and E is never without a whole executable). The download goes to a fresh
// name beside the executable, and is removed on any failure; downloads that
// an earlier update left there are removed first. A download without the
// release key's signature over its digest line is refused before anything
// is moved; without a release key the update is refused before any
// request.
Status runUpdate(const std::string& baseUrl, UpdateEnv& env);

}  // namespace qv
