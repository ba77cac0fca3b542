#include "platform/tar_names.h"

#include <archive_entry.h>

namespace qv::platform {

// As raw bytes: libarchive's UTF-8 setter crashes on long names in the C
// locale (3.6.2). A name that is not ASCII then fails libarchive's
// conversion to UTF-8 and travels in a pax header marked hdrcharset=BINARY,
// which readers hand back unchanged.
void setTarEntryName(archive_entry* e, const std::string& utf8) {
  archive_entry_copy_pathname(e, utf8.c_str());
}

// Nothing to set: names come back as the bytes the archive holds. (A
// hdrcharset option would need iconv, which the static build leaves out.)
bool prepareTarReader(::archive*) {
  return true;
}

}  // namespace qv::platform
