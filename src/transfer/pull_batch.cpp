// Batch download: many small files in one request, answered as one
// zstd-compressed tar stream that is unpacked as it arrives.
#include <cerrno>
#include <cstdint>
#include <map>
#include <set>

#include <fmt/format.h>

#include "archive/tar_reader.h"
#include "archive/zstd_stream.h"
#include "engine/limited_reader.h"
#include "local/beneath.h"
#include "local/write_verified.h"
#include "platform/errnos.h"
#include "transfer/pull.h"

namespace qv {
namespace {

// A tar time as a time point; none when it is beyond what nanoseconds since
// the epoch can hold (a broken or hostile header).
std::optional<SysTime> tarTime(int64_t secs) {
  constexpr int64_t kMax = INT64_MAX / 1'000'000'000 - 1;
  if (secs > kMax || secs < -kMax) return std::nullopt;
  return SysTime(std::chrono::seconds(secs));
}

Status attempt(const JobContext& ctx, BatchFiles& b, const LocalPath& local) {
  DownloadBatchReq req;
  req.Paths.reserve(b.batch.size());
  for (const Entry& e : b.batch) req.Paths.push_back(e.Path);
  Result<std::unique_ptr<HttpResponse>> resp = ctx.client.downloadBatch(ctx.st, req);
  if (!resp) return std::unexpected(resp.error());
  HttpResponse& body = **resp;
  if (auto s = unpackBatch(
          ctx, [&body](char* buf, size_t n) { return body.read(buf, n); }, b, local);
      !s)
    return s;
  // The frame is over; take the body's end too, so that the connection goes
  // back to the pool instead of being dropped. Every file has verified by
  // now, so a fault here changes nothing.
  (void)discardAnswer(body);
  return {};
}

uint64_t addSat(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The most bytes a sound answer for the batch needs, compressed or not:
// each file's data in 512-byte blocks, its header and a pax header that may
// carry its name, and the archive's end; twice that, for a bridge that sends
// a file twice, and 16 MiB besides. An answer that goes on beyond it is
// broken or hostile, and is cut off instead of being read forever.
uint64_t answerBound(const std::vector<Entry>& batch) {
  uint64_t sum = 0;
  for (const Entry& e : batch) {
    const uint64_t size = e.Size > 0 ? static_cast<uint64_t>(e.Size) : 0;
    sum = addSat(sum, addSat(size, 511) / 512 * 512);
    sum = addSat(sum, 3 * 512 + 2 * e.Path.size());
  }
  sum = addSat(sum, 10240);
  return addSat(addSat(sum, sum), uint64_t{16} << 20);
}

// A local error that every other file of the batch would meet as well: the
// disk is full or read-only or failing, or the process is out of files or
// memory. Any other (a name too long, a link or a file on the way, a folder
// where the file should be) is the one file's.
bool allFilesMeet(const Error& e) {
  switch (e.sysErrno()) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EIO:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Writes one file of the batch where it lands beneath root.
Result<Written> writeBeneath(Folder& root, Landing& at, const std::string& rel,
                             const ByteSource& src, std::optional<SysTime> mtime,
                             const Expect& expect) {
  if (Status s = landAt(root, rel, true, at); !s) return std::unexpected(s.error());
  return writeVerified(*at.folder, at.name, src, mtime, &expect);
}

// A source that fails once more than bound bytes came through it.
ByteSource bounded(ByteSource src, uint64_t bound) {
  return [src = std::move(src), bound, seen = uint64_t{0}](char* buf,
                                                           size_t n) mutable -> Result<size_t> {
    Result<size_t> r = src(buf, n);
    if (r && (seen += *r) > bound)
      return errf("the batch answer goes on past {} bytes, more than its files need", bound);
    return r;
  };
}

}  // namespace

BatchFiles::BatchFiles(const std::vector<Entry>& files, BatchRunner& r) : batch(files), runner(r) {
  // The first entry of a path is the one a file of that name answers.
  for (size_t i = 0; i < batch.size(); ++i) byPath.emplace(batch[i].Path, i);
}

Status unpackBatch(const JobContext& ctx, const ByteSource& body, BatchFiles& b,
                   const LocalPath& local) {
  const std::stop_token& st = ctx.st;
  Limiter* lim = ctx.limiter;
  const uint64_t bound = answerBound(b.batch);
  archive::ZstdDecoder zstd(bounded(body, bound));
  const ByteSource unpacked = bounded(zstd.asSource(), bound);
  archive::TarReader tar(unpacked);
  std::set<std::string_view> received;
  // Every file is opened beneath the destination, opened once per attempt.
  Result<std::unique_ptr<Folder>> root = openDestination(ctx.fs, local.dest());
  if (!root) return std::unexpected(root.error());
  Landing at;
  for (;;) {
    if (st.stop_requested()) return err(Error::cancelled());
    Result<std::optional<archive::TarHeader>> h = tar.next();
    if (!h) return std::unexpected(h.error());
    if (!*h) break;
    const archive::TarHeader& hdr = **h;
    auto it = b.byPath.find(hdr.name);
    // Only requested regular files are written, and only where localPath
    // puts the requested name; links, folders and strangers are skipped
    // (next() skips their data).
    if (it == b.byPath.end() || hdr.type != archive::TarType::regular) continue;
    const size_t i = it->second;
    // A file that failed here for a local cause of its own stays failed;
    // its bytes are skipped.
    if (b.runner.reported(i)) continue;
    const Entry& e = b.batch[i];
    if (hdr.size != e.Size) {
      // The header already tells: no need to write it to find out.
      return errf("{} did not verify", hdr.name);
    }
    ByteSource src = [&tar](char* buf, size_t n) { return tar.read(buf, n); };
    if (lim) {
      src = [r = std::make_shared<LimitedReader>(src, lim, st)](char* buf, size_t n) {
        return r->read(buf, n);
      };
    }
    const Expect expect{e.Size, e.Sha256};
    Result<Written> w =
        writeBeneath(**root, at, local.rel(e.Path), src, tarTime(hdr.mtime), expect);
    if (!w) {
      if (w.error().kind() != ErrorKind::local || allFilesMeet(w.error()))
        return std::unexpected(w.error());
      b.runner.fail(i, w.error());
      continue;
    }
    if (!w->placed) return errf("{} did not verify", hdr.name);
    received.insert(e.Path);
    b.runner.done(i, w->bytes);
  }
  for (size_t i = 0; i < b.batch.size(); ++i) {
    const std::string& p = b.batch[i].Path;
    if (!received.contains(p) && !b.runner.reported(i)) return errf("{} missing from batch", p);
  }
  // Read the frame out (its end and checksum), so that the caller can take
  // the body's end. Every file has verified by now, so a fault here changes
  // nothing.
  char rest[4096];
  for (Result<size_t> n = unpacked(rest, sizeof rest); n && *n > 0;
       n = unpacked(rest, sizeof rest)) {
  }
  return {};
}

Status pullBatch(const JobContext& ctx, const std::vector<Entry>& batch, const LocalPath& local) {
  std::vector<std::string> paths;
  paths.reserve(batch.size());
  for (const Entry& e : batch) paths.push_back(e.Path);
  BatchRunner runner(ctx.st, ctx.rep, ctx.pause, std::move(paths));
  BatchFiles b(batch, runner);
  return runner.run([&] { return attempt(ctx, b, local); });
}

}  // namespace qv
