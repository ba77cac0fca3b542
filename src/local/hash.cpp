#include "local/hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include <openssl/evp.h>

#include "engine/channel.h"
#include "platform/fd.h"

namespace qv {
namespace {

constexpr size_t kChunk = 256 * 1024;

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The digest implementation, looked up once: a lookup per file costs more
// than hashing a small file does.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}

std::string hex(const unsigned char* d, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(n * 2, '\0');
  for (unsigned i = 0; i < n; ++i) {
    s[2 * i] = kDigits[d[i] >> 4];
    s[2 * i + 1] = kDigits[d[i] & 15];
  }
  return s;
}

}  // namespace

Result<std::string> sha256File(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return err(sysError("open " + path, errno));
  // One context and one buffer per thread, reused: the hashing workers call
  // this for file after file, and setting them up afresh costs more than a
  // small file does.
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  thread_local std::unique_ptr<char[]> buf(new char[kChunk]);
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256(), nullptr) != 1)
    return err("sha256: cannot set up the digest");
  for (;;) {
    const ssize_t n = ::read(f.get(), buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(sysError("read " + path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), d, &len) != 1) return err("sha256: cannot finish the digest");
  return hex(d, len);
}

void hashAll(std::stop_token st, std::vector<localFile>& files, int workers) {
  if (files.empty() || st.stop_requested()) return;
  Chan<size_t> queue;
  std::vector<std::jthread> threads;
  const int n = std::clamp<int>(workers, 1, static_cast<int>(std::min<size_t>(files.size(), 1024)));
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&] {
      // Each position reaches one worker only, so each record is written by
      // one thread and needs no lock.
      while (std::optional<size_t> at = queue.receive()) {
        if (Result<std::string> d = sha256File(files[*at].abs)) files[*at].sha = std::move(*d);
      }
    });
  for (size_t i = 0; i < files.size(); ++i) {
    if (st.stop_requested() || !queue.send(st, i)) break;
  }
  queue.close();
}

}  // namespace qv
