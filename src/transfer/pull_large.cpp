// Large-file download: ranged requests for fixed-size parts, several at a
// time, written in place into a full-length part file, with a done list that
// lets a later run fetch only the parts still missing.
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/textutil.h"
#include "engine/limiter.h"
#include "local/beneath.h"
#include "local/part_file.h"
#include "local/prefix_digest.h"
#include "transfer/part_runner.h"
#include "transfer/pull.h"

namespace qv {
namespace {

constexpr size_t kBuf = PartRunner::kBuffer;

// One try at part [offset, offset + len). The body is gathered in buf (the
// worker's, kBuf bytes) and written at its place in the part file a full
// buffer at a time: libcurl hands bodies over in pieces of 16 KiB, and a
// write for each would cost many times the system calls. Bytes count in
// progress as they arrive and are taken back when the try fails, so the
// shown total never keeps bytes that have to come again.
Status partAttempt(const JobContext& ctx, const std::string& path, PartFile& pf, int64_t offset,
                   int64_t len, char* buf) {
  const std::stop_token& st = ctx.st;
  Result<std::unique_ptr<HttpResponse>> resp = ctx.client.range(st, path, offset, len);
  if (!resp) return std::unexpected(resp.error());

  CountedBytes counted(ctx.rep);
  int64_t copied = 0;  // bytes received, the held ones included
  size_t held = 0;     // bytes in buf, not yet written; they end at copied
  auto flush = [&]() -> Status {
    if (held == 0) return {};
    const Status s = pf.writeAt(buf, held, offset + copied - static_cast<int64_t>(held));
    held = 0;
    return s;
  };
  const Status got = (*resp)->readEach([&](const char* data, size_t n) -> Status {
    // Nothing lands outside the part's range.
    if (static_cast<int64_t>(n) > len - copied) return errf("long part: more than {} bytes", len);
    const size_t came = n;
    while (n > 0) {
      const size_t take = std::min(n, kBuf - held);
      std::memcpy(buf + held, data, take);
      held += take;
      copied += static_cast<int64_t>(take);
      data += take;
      n -= take;
      if (held == kBuf)
        if (Status s = flush(); !s) return s;
    }
    // Charged after the bytes came, so the cap paces the receiving.
    if (ctx.limiter) ctx.limiter->wait(st, static_cast<int64_t>(came));
    counted.add(static_cast<int64_t>(came));
    if (st.stop_requested()) return err(Error::cancelled());
    return {};
  });
  if (st.stop_requested()) return err(Error::cancelled());
  if (!got) return got;
  if (Status s = flush(); !s) return s;
  if (copied != len) return errf("short part: {} of {}", copied, len);
  counted.keep();
  return {};
}

Status failWith(Progress& rep, const Entry& e, Error er) {
  rep.fail(e.Path, er);
  return err(std::move(er));
}

}  // namespace

Status pullLarge(const JobContext& ctx, const LocalPath& local, const Entry& e,
                 const Limits& limits) {
  const std::stop_token& st = ctx.st;
  Progress& rep = ctx.rep;
  if (e.Size < 0)
    return failWith(rep, e, Error(fmt::format("the bridge gave a negative size ({})", e.Size)));
  // Parts need a positive size; a file of size 0 needs no part at all.
  if (limits.PartSize <= 0 && e.Size > 0)
    return failWith(
        rep, e, Error(fmt::format("the bridge gave an unusable part size ({})", limits.PartSize)));
  const int64_t partSize = limits.PartSize > 0 ? limits.PartSize : 1;
  // A file of size 0 has one empty part, which needs no request.
  const PartLayout parts{e.Size, partSize, std::max<int64_t>(partCount(e.Size, partSize), 1)};
  if (parts.count > kMaxParts)
    return failWith(
        rep, e,
        Error(fmt::format("the bridge gave a part size of {} bytes for a file of {} bytes",
                          limits.PartSize, e.Size)));

  // The side files and the final file are reached beneath the destination,
  // through no link.
  Result<std::unique_ptr<Folder>> root = openDestination(ctx.fs, local.dest());
  if (!root) return failWith(rep, e, root.error());
  Landing at;
  if (Status s = landAt(**root, local.rel(e.Path), true, at); !s)
    return failWith(rep, e, s.error());
  Folder& dir = *at.folder;
  const PartNames names = partNamesOf(at.name);
  PartFile pf;
  if (auto s = pf.open(dir, names.part, e.Size); !s) return failWith(rep, e, s.error());

  DoneList done(dir, names.done);
  // A done list speaks for the bytes of its part file: when that file was
  // missing (or not ours), or of another length (the bridge's file
  // changed), the parts it names are not on disk.
  if (pf.existed() && pf.oldSize() == e.Size)
    done.load();
  else
    done.reset();

  // The digest follows the parts as they land, so that no second pass over
  // the whole file is needed at the end.
  PrefixDigest digest(pf, e.Size, parts.partSize, parts.count);
  for (int64_t i = 0; i < parts.count; ++i) {
    if (done.has(i)) {
      rep.addBytes(parts.length(i));
      if (e.Sha256) digest.partDone(i);
    }
  }

  std::vector<int64_t> pending;
  for (int64_t i = 0; i < parts.count; ++i) {
    if (parts.length(i) == 0 || done.has(i)) continue;  // an empty part has nothing to fetch
    pending.push_back(i);
  }
  PartRunner crew(st, ctx.pause, ctx.workers);
  const int64_t failedParts = crew.run(
      pending,
      [&](int64_t i, char* buf) {
        return partAttempt(ctx, e.Path, pf, parts.offset(i), parts.length(i), buf);
      },
      [&](int64_t i) {
        done.add(i);
        if (e.Sha256) digest.partDone(i);
      });

  if (st.stop_requested()) return err(Error::cancelled());  // part file and done list stay
  if (failedParts > 0) {
    // A local cause (a full disk) is the user's to mend: say it once.
    const std::optional<Error>& cause = crew.localError();
    return failWith(rep, e,
                    Error(cause ? fmt::format("{} parts failed: {}", failedParts, cause->message())
                                : fmt::format("{} parts failed", failedParts)));
  }

  if (e.Sha256) {
    Result<std::string> sha = digest.finish();
    if (!sha || *sha != *e.Sha256) {
      pf.close();
      (void)dir.remove(names.part);
      done.remove();
      return failWith(rep, e, Error("checksum mismatch after download"));
    }
  }
  if (Result<FileInfo> info = pf.info(); info && info->size != e.Size) {
    pf.close();
    (void)dir.remove(names.part);
    done.remove();
    return failWith(rep, e, Error("size mismatch after download"));
  }
  if (std::optional<SysTime> t = parseRfc3339(e.Mtime)) (void)pf.setTimes(*t);
  pf.close();
  done.remove();
  if (Status s = dir.replace(names.part, at.name); !s) return failWith(rep, e, s.error());
  rep.fileDone();
  return {};
}

}  // namespace qv
