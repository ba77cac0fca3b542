#include "platform/tar_names.h"

#include <archive.h>
#include <archive_entry.h>

#include "platform/win_text.h"

namespace qv::platform {

// As UTF-16: libarchive on Windows reads narrow names in the C runtime's
// code page, which in the C locale is Latin-1, and a UTF-8 name reached the
// archive encoded twice ("é" as "Ã©"). From UTF-16 it writes UTF-8.
void setTarEntryName(archive_entry* e, const std::string& utf8) {
  archive_entry_copy_pathname_w(e, win::widen(utf8).c_str());
}

// Names marked hdrcharset=BINARY (as a POSIX writer leaves a non-ASCII
// name) are UTF-8 bytes: without this libarchive reads them in that same
// Latin-1 code page. Windows converts natively; no iconv is needed.
bool prepareTarReader(::archive* a) {
  return archive_read_set_format_option(a, "tar", "hdrcharset", "UTF-8") == ARCHIVE_OK;
}

}  // namespace qv::platform
