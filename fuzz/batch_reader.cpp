// The batch-download reader on hostile answers. Input: one selector byte,
// then either a tar archive (even selector: the target compresses it, so
// that mutations reach the tar reader) or a raw body (odd: straight into the
// zstd decoder). The answer is unpacked for a fixed batch into a scratch
// destination; afterwards nothing may exist outside the destination, and
// inside it only regular files at the batch's own local paths (and their
// folders): no link, hard link, device, pipe or stray name. A success must
// leave every file of the batch in place at its size.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "archive/zstd_stream.h"
#include "bridge/client.h"
#include "hash/sha256.h"
#include "platform/fs.h"
#include "transfer/pull.h"

namespace {

namespace fs = std::filesystem;

class Discard final : public qv::ConsoleOut {
 public:
  void out(std::string_view) override {}
  void err(std::string_view) override {}
};

// The jobs' context names a client; unpacking never sends a request.
qv::Client& idleClient() {
  static qv::Client client(qv::Config{"http://127.0.0.1:9", "", ""});
  return client;
}

struct Scratch {
  fs::path root, dest;
  std::vector<qv::Entry> batch;
  std::set<std::string> allowed;  // local paths of the batch and their folders

  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "qv-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    dest = root / "dest";
    auto add = [&](const char* path, int64_t size, std::optional<std::string> sha = {}) {
      qv::Entry e;
      e.Path = path;
      e.Size = size;
      e.Sha256 = std::move(sha);
      batch.push_back(e);
    };
    add("a.txt", 5, qv::sha256Hex("hello", 5));
    add("dir/b.bin", 1000);
    add("empty", 0);
    add("deep/er/c", 512);
    add("x/../y", 3);  // lands at y
    const qv::LocalPath local(dest.string(), "");
    for (const qv::Entry& e : batch) {
      for (fs::path p = local(e.Path); p != dest && p.has_parent_path(); p = p.parent_path())
        allowed.insert(p.string());
    }
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Everything under root must be the destination or a thing allowed in it.
  void check() const {
    struct stat st {};
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string p = it->path().string();
      if (::lstat(p.c_str(), &st) != 0) std::abort();
      if (it->path() == dest) continue;
      if (!allowed.contains(p)) std::abort();  // outside dest, or a stray name in it
      if (S_ISDIR(st.st_mode)) continue;
      if (!S_ISREG(st.st_mode) || st.st_nlink != 1) std::abort();
    }
  }

  void clear() const {
    std::error_code ec;
    fs::remove_all(dest, ec);
  }
};

std::string zstdOf(std::string_view data) {
  std::string out;
  qv::archive::ZstdEncoder enc(
      [&](const char* d, size_t n) -> qv::Status {
        out.append(d, n);
        return {};
      },
      {.workers = 0});
  if (!enc.write(data.data(), data.size()) || !enc.finish()) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  static Discard console;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string body = (data[0] & 1) == 0 ? zstdOf(rest) : std::string(rest);

  size_t pos = 0;
  qv::ByteSource src = [&](char* buf, size_t n) -> qv::Result<size_t> {
    // Small, uneven reads, as a network delivers them.
    n = std::min({n, body.size() - pos, size_t{4093}});
    std::memcpy(buf, body.data() + pos, n);
    pos += n;
    return n;
  };
  qv::Progress rep(false, qv::realClock(), console);
  std::vector<std::string> paths;
  for (const qv::Entry& e : scratch.batch) paths.push_back(e.Path);
  qv::BatchRunner runner({}, rep, qv::processPause(), std::move(paths));
  qv::BatchFiles files(scratch.batch, runner);
  const qv::LocalPath local(scratch.dest.string(), "");
  const qv::Status st = qv::unpackBatch(
      {{}, idleClient(), rep, qv::processPause(), qv::localFileSystem()}, src, files, local);
  scratch.check();
  if (st) {
    // Success claims that every file of the batch is in place, whole.
    for (const qv::Entry& e : scratch.batch) {
      struct stat sb {};
      if (::lstat(local(e.Path).c_str(), &sb) != 0 || sb.st_size != e.Size) std::abort();
    }
  }
  scratch.clear();
  return 0;
}
