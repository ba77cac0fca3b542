#pragma once
// Names of the tar entries read, as the archive's UTF-8 bytes on every
// system. (The writer makes its headers itself: archive/tar_header.h.)
#include <string>

struct archive;
struct archive_entry;

namespace qv::platform {

// Makes a new reader hand names back as the archive's UTF-8 bytes. False
// (the reader's error says why) when libarchive refuses.
bool prepareTarReader(::archive* a);
// The name of an entry just read by a reader made ready as above.
std::string tarEntryName(archive_entry* e);

}  // namespace qv::platform
