/*
 * Computes SHA-256 digests of bytes in memory or of the rest of an open descriptor, and checks
 * whether a text has the form of such a digest.
 */
#include "devbridge/sha.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace devbridge {

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.hexDigest();
}

qv::Result<std::string> sha256Fd(int fd, std::string_view what) {
  Sha256 h;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read delivered no bytes, so repeating it leaves the digest right.
      if (errno == EINTR) continue;
      return std::unexpected(qv::sysError(what, errno));
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<size_t>(n));
  }
  return h.hexDigest();
}

bool isLowerHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace devbridge
