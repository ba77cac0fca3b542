// The RFC 3339 reader on arbitrary text. A time it accepts must be printable
// and read back to the same instant, and its text must have the shape the
// reader promises; nothing may overflow on the way.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/textutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<qv::SysTime> t = qv::parseRfc3339(text);
  if (!t) return 0;
  if (text.size() < 20 || text[4] != '-' || text[10] != 'T') std::abort();
  const std::string back = qv::formatRfc3339(*t);
  const std::optional<qv::SysTime> again = qv::parseRfc3339(back);
  if (!again || *again != *t) std::abort();
  return 0;
}
