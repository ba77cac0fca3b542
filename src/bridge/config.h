#pragma once
// The remembered bridge account: base URL, token, passcode. Built-in default,
// then the configuration file, then the environment.
#include <cstddef>
#include <string>

#include "core/error.h"
#include "platform/fs.h"

namespace qv {

struct Config {
  std::string URL;
  std::string Token;
  std::string Passcode;
};

// <config folder>/quorvel/config.json (home folder, or relative, as fallbacks).
std::string configPath();

// The largest configuration file read; a real one holds three short texts.
inline constexpr size_t kMaxConfigBytes = 64 * 1024;

// A missing, unreadable or broken file is ignored. The file decides which
// bridge receives the token, so it is read only when nobody else can have
// put it there (platform/own_file.h): a file or folder of another user, one
// that others may write, a link, a pipe or a file over kMaxConfigBytes fails
// with an error that names the path and the fix. Reads the process's file
// system.
Result<Config> loadConfig();

// Writes the file on fs (folder 0700, file 0600) by a temp file and a
// rename, so a failed save leaves the previous file whole and no temp file
// beside it. A config folder of another user is refused, one of this user's
// is narrowed to 0700. Errors name the config file: "write <path>:
// <reason>".
Status saveConfig(FileSystem& fs, const std::string& url, const std::string& token,
                  const std::string& passcode);

// The file's exact bytes for these values (no final line break).
std::string encodeConfig(const std::string& url, const std::string& token,
                         const std::string& passcode);

}  // namespace qv
