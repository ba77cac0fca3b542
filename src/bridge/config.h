#pragma once
// The remembered bridge account: base URL, token, passcode. Built-in default,
// then the configuration file, then the environment.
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

// Never fails: an unreadable or broken file is ignored. Reads the process's
// file system.
Config loadConfig();

// Writes the file on fs (folder 0700, file 0600) by a temp file and a
// rename, so a failed save leaves the previous file whole and no temp file
// beside it. Errors name the config file: "write <path>: <reason>".
Status saveConfig(FileSystem& fs, const std::string& url, const std::string& token,
                  const std::string& passcode);

// The file's exact bytes for these values (no final line break).
std::string encodeConfig(const std::string& url, const std::string& token,
                         const std::string& passcode);

}  // namespace qv
