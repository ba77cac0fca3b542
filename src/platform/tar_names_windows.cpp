#include "platform/tar_names.h"

#include <archive.h>
#include <archive_entry.h>

#include "platform/win_text.h"

namespace qv::platform {

// Names marked hdrcharset=BINARY (the form this program's writer gives a
// non-ASCII name) and plain ustar names are then decoded as UTF-8, as pax
// "path" records always are. Without it libarchive reads them in the C
// runtime's code page, which in the C locale is Latin-1. Windows converts
// natively; no iconv is needed.
bool prepareTarReader(::archive* a) {
  return archive_read_set_format_option(a, "tar", "hdrcharset", "UTF-8") == ARCHIVE_OK;
}

// From UTF-16, which libarchive holds every decoded name in: its narrow and
// UTF-8 forms go through the C runtime's locale, and in the C locale a
// character above U+00FF turns into '?' or no name at all.
std::string tarEntryName(archive_entry* e) {
  if (const wchar_t* w = archive_entry_pathname_w(e); w != nullptr) return win::narrow(w);
  const char* name = archive_entry_pathname(e);
  return name != nullptr ? name : "";
}

}  // namespace qv::platform
