#pragma once
// SHA-256 digests of local files, the form in which every file is identified
// and verified: 64 lower-case hexadecimal characters.
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "local/local_file.h"
#include "local/local_source.h"
#include "platform/fs.h"

namespace qv {

// The digest of the file's whole content, streamed in chunks (symbolic links
// followed). On failure the open or read error of the file system
// ("open <path>: <reason>").
Result<std::string> sha256File(FileSystem& fs, const std::string& path);
// The digest of what is left to read of an open file; on failure its read
// error.
Result<std::string> sha256Of(File& f);
// The digest of a listed file, opened through src; on failure the open or
// read error.
Result<std::string> sha256Of(const LocalSource& src, const LocalFile& file);

// Fills in `sha` of every record whose file can be hashed, opened through
// src, using `workers` workers (at least 1), each taking the next record
// when it is free. Files that cannot be opened (a link on the way) or read
// keep their `sha` silently. Once the token is cancelled no further file is
// started; those under way finish. Returns when every worker has ended.
void hashAll(const LocalSource& src, std::stop_token st, std::vector<LocalFile>& files,
             int workers);

}  // namespace qv
