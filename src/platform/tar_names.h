#pragma once
// A tar entry's name, handed to libarchive in the form that reaches the
// archive as the same UTF-8 bytes on every system.
#include <string>

struct archive;
struct archive_entry;

namespace qv::platform {

void setTarEntryName(archive_entry* e, const std::string& utf8);
// Makes a new reader hand names back as the archive's UTF-8 bytes. False
// (the reader's error says why) when libarchive refuses.
bool prepareTarReader(::archive* a);

}  // namespace qv::platform
