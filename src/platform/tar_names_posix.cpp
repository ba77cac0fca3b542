#include "platform/tar_names.h"

#include <archive_entry.h>

namespace qv::platform {

// Nothing to set: names come back as the bytes the archive holds. (A
// hdrcharset option would need iconv, which the static build leaves out.)
bool prepareTarReader(::archive*) {
  return true;
}

// In the C locale libarchive cannot convert a non-ASCII name (a UTF-8 "path"
// record, or one marked hdrcharset=BINARY), so the UTF-8 form is missing and
// the raw bytes, UTF-8 as they were written, are the name.
std::string tarEntryName(archive_entry* e) {
  const char* name = archive_entry_pathname_utf8(e);
  if (name == nullptr) name = archive_entry_pathname(e);
  return name != nullptr ? name : "";
}

}  // namespace qv::platform
