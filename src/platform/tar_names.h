#pragma once
// A tar entry's name, handed to libarchive in the form that reaches the
// archive as the same UTF-8 bytes on every system.
#include <string>

struct archive_entry;

namespace qv::platform {

void setTarEntryName(archive_entry* e, const std::string& utf8);

}  // namespace qv::platform
