// No maps on Windows: a view of a file on a network share raises an
// in-page exception when the share fails to read, which code built with
// MinGW cannot catch. Callers read instead.
#include "platform/file_map.h"

namespace qv {

void FileMap::unmap() {
  data_ = nullptr;
  size_ = 0;
}

size_t fileMapAlignment() {
  return 65536;
}

std::optional<FileMap> mapForReading(File&, int64_t, size_t) {
  return std::nullopt;
}

bool runMapGuarded(void (*fn)(void* ctx), void* ctx) {
  fn(ctx);
  return true;
}

}  // namespace qv
