// Large-file download: ranged requests for fixed-size parts, several at a
// time, written in place into a full-length part file, with a done list that
// lets a later run fetch only the parts still missing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "bridge/retry.h"
#include "commands/batching.h"
#include "commands/pull.h"
#include "core/textutil.h"
#include "engine/channel.h"
#include "engine/limited_reader.h"
#include "local/part_file.h"
#include "local/prefix_digest.h"
#include "local/write_verified.h"

namespace qv {
namespace {

constexpr int kPartAttempts = 6;
constexpr size_t kBuf = 256 * 1024;

struct Parts {
  int64_t size = 0;
  int64_t partSize = 0;
  int64_t count = 0;  // at least 1: a file of size 0 has one empty part

  int64_t offset(int64_t i) const { return i * partSize; }
  int64_t length(int64_t i) const { return std::min(partSize, size - offset(i)); }
};

Parts partsOf(int64_t size, int64_t partSize) {
  Parts p{size, partSize, 0};
  p.count = size / partSize + (size % partSize != 0 ? 1 : 0);
  if (p.count == 0) p.count = 1;
  return p;
}

// One try at part [offset, offset + len). Bytes count in progress as they
// arrive and are taken back when the try fails, so the shown total never
// keeps bytes that have to come again.
Status partAttempt(std::stop_token st, Client& client, const std::string& reqPath, PartFile& pf,
                   int64_t offset, int64_t len, Limiter* lim, Progress& rep, char* buf) {
  Result<std::unique_ptr<HttpResponse>> resp = client.req(
      st, "GET", reqPath, {}, {{"Range", fmt::format("bytes={}-{}", offset, offset + len - 1)}});
  if (!resp) return std::unexpected(resp.error());
  HttpResponse& body = **resp;
  if (body.status() != 206) return errf("expected a partial response, got {}", body.status());

  int64_t counted = 0;
  LimitedReader r([&body](char* b, size_t n) { return body.read(b, n); }, lim, st,
                  [&](int64_t n) {
                    counted += n;
                    rep.bytes.fetch_add(n);
                    rep.print();
                  });
  auto takeBack = [&] { rep.bytes.fetch_sub(counted); };
  int64_t copied = 0;
  for (;;) {
    // Never more than the part still needs, so nothing lands outside its
    // range; once it is complete, one more byte asked shows a longer body.
    const auto want =
        static_cast<size_t>(std::min<int64_t>(kBuf, std::max<int64_t>(len - copied, 1)));
    Result<size_t> n = r.read(buf, want);
    if (!n) {
      takeBack();
      return std::unexpected(n.error());
    }
    if (st.stop_requested()) {
      takeBack();
      return err(Error::cancelled());
    }
    if (*n == 0) break;
    if (copied == len) {
      takeBack();
      return errf("long part: more than {} bytes", len);
    }
    if (auto s = pf.writeAt(buf, *n, offset + copied); !s) {
      takeBack();
      return s;
    }
    copied += static_cast<int64_t>(*n);
  }
  if (copied != len) {
    takeBack();
    return errf("short part: {} of {}", copied, len);
  }
  return {};
}

Status failWith(Progress& rep, const Entry& e, Error er) {
  rep.fail(e.Path, er);
  return err(std::move(er));
}

}  // namespace

std::string downloadPath(std::string_view p) {
  return "/api/download?box=out&path=" + queryEscape(p);
}

Status pullLarge(std::stop_token st, Client& client, const std::string& finalPath, Limiter* lim,
                 Progress& rep, int64_t workers, const Entry& e, const Limits& limits,
                 Pause& pause) {
  if (e.Size < 0)
    return failWith(rep, e, Error(fmt::format("the bridge gave a negative size ({})", e.Size)));
  // Parts need a positive size; a file of size 0 needs no part at all.
  if (limits.PartSize <= 0 && e.Size > 0)
    return failWith(
        rep, e, Error(fmt::format("the bridge gave an unusable part size ({})", limits.PartSize)));
  const Parts parts = partsOf(e.Size, limits.PartSize > 0 ? limits.PartSize : 1);
  if (parts.count > kMaxParts)
    return failWith(
        rep, e,
        Error(fmt::format("the bridge gave a part size of {} bytes for a file of {} bytes",
                          limits.PartSize, e.Size)));

  if (auto s = localFileSystem().makeFolders(parentOf(finalPath)); !s)
    return failWith(rep, e, s.error());
  const std::string partPath = finalPath + kPartSuffix;
  PartFile pf;
  if (auto s = pf.open(localFileSystem(), partPath, e.Size); !s) return failWith(rep, e, s.error());

  DoneList done(localFileSystem(), partPath + kDoneSuffix);
  // A done list speaks for the bytes of its part file: when that file was
  // missing, or of another length (the bridge's file changed), the parts it
  // names are not on disk.
  if (pf.existed() && pf.oldSize() == e.Size)
    done.load();
  else
    done.reset();

  // The digest follows the parts as they land, so that no second pass over
  // the whole file is needed at the end.
  PrefixDigest digest(pf, e.Size, parts.partSize, parts.count);
  for (int64_t i = 0; i < parts.count; ++i) {
    if (done.has(i)) {
      rep.bytes.fetch_add(parts.length(i));
      rep.print();
      if (e.Sha256) digest.partDone(i);
    }
  }

  const std::string reqPath = downloadPath(e.Path);
  std::atomic<int64_t> failedParts{0};
  {
    Chan<int64_t> queue;
    std::vector<std::jthread> threads;
    const int n = partWorkers(workers);
    for (int k = 0; k < n; ++k) {
      threads.emplace_back([&] {
        std::unique_ptr<char[]> buf(new char[kBuf]);
        while (std::optional<int64_t> i = queue.receive()) {
          const int64_t off = parts.offset(*i), len = parts.length(*i);
          Status s = retry(
              st, kPartAttempts,
              [&] { return partAttempt(st, client, reqPath, pf, off, len, lim, rep, buf.get()); },
              pause);
          if (s) {
            done.add(*i);
            if (e.Sha256) digest.partDone(*i);
          } else {
            failedParts.fetch_add(1);
          }
        }
      });
    }
    for (int64_t i = 0; i < parts.count; ++i) {
      if (parts.length(i) == 0 || done.has(i)) continue;  // an empty part has nothing to fetch
      if (st.stop_requested() || !queue.send(st, i)) break;
    }
    queue.close();
  }  // the part workers end here

  if (st.stop_requested()) return err(Error::cancelled());  // part file and done list stay
  if (const int64_t f = failedParts.load(); f > 0)
    return failWith(rep, e, Error(fmt::format("{} parts failed", f)));

  if (e.Sha256) {
    Result<std::string> sha = digest.finish();
    pf.close();
    if (!sha || *sha != *e.Sha256) {
      (void)::unlink(partPath.c_str());
      done.remove();
      return failWith(rep, e, Error("checksum mismatch after download"));
    }
  }
  pf.close();
  struct stat stt {};
  if (::stat(partPath.c_str(), &stt) == 0 && stt.st_size != e.Size) {
    (void)::unlink(partPath.c_str());
    done.remove();
    return failWith(rep, e, Error("size mismatch after download"));
  }
  if (std::optional<SysTime> t = parseRfc3339(e.Mtime))
    (void)localFileSystem().setTimes(partPath, *t);
  done.remove();
  if (::rename(partPath.c_str(), finalPath.c_str()) != 0)
    return failWith(rep, e, sysError("rename " + partPath, errno));
  rep.done.fetch_add(1);
  rep.print();
  return {};
}

}  // namespace qv
