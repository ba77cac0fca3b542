#pragma once
// The name of a tar entry read from its header blocks as bytes, with no
// character conversion: a pax "path" record, else a GNU long name, else the
// ustar prefix and name. libarchive converts names through the C runtime's
// locale, and on Windows it also recomposes a UTF-8 name (NFC), so that
// "e" + U+0301 comes back as "é": a name the batch never asked for.
#include <optional>
#include <string>
#include <string_view>

namespace qv::archive {

// `blocks` starts at the entry's first header block (a pax or GNU
// extension header, or the ustar header itself). Nullopt when they do not
// hold the whole of the entry's headers, or are not tar headers.
std::optional<std::string> rawTarName(std::string_view blocks);

}  // namespace qv::archive
