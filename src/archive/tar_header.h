#pragma once
// The header bytes of one regular-file tar entry, "pax restricted": a plain
// ustar header, preceded by a pax extended header only for what ustar cannot
// hold (a name that is not ASCII or does not fit name and prefix, a size of
// 8 GiB or more, a time before 1970 or from 2038 on).
//
// Made here rather than by libarchive so that the bytes are the same on every
// system: libarchive converts names through the C runtime's locale, which on
// Windows cannot hold every character. The layout is the one libarchive's
// pax-restricted writer makes on POSIX in the C locale (the archives earlier
// builds sent): a non-ASCII name travels as its UTF-8 bytes in a "path"
// record, after a "hdrcharset=BINARY" record.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::archive {

struct TarHeaderFields {
  std::string_view name;  // UTF-8 bytes, "/"-separated
  int64_t size = 0;
  int64_t mtime = 0;  // seconds since the epoch
  unsigned mode = 0644;
};

// The pax header (when one is needed) with its records and padding, then
// the ustar header: a multiple of 512 bytes. Owner and group are 0 with
// empty names.
std::string tarHeaderBytes(const TarHeaderFields& f);

}  // namespace qv::archive
