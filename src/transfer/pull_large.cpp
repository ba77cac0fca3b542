// Large-file download: ranged requests for fixed-size parts, several at a
// time, written in place into a full-length part file, with a done list that
// lets a later run fetch only the parts still missing. The file's SHA-256
// follows the parts in order as they land (see PrefixDigest): from the
// buffer of the part next in line, and from memory for parts that came
// ahead of it, so that a sound download reads nothing back. The digest sets
// the pace: a part waits to start until there is room to keep it, in a
// window that grows with the workers (keepAheadFor). A part keeps its
// stream to its end: asking for the next part a round trip early was
// measured on an 80 ms link (bench/wan.sh) and only added streams, whose
// answers queued behind the others' bytes on the way back.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/mutex.h"
#include "core/textutil.h"
#include "engine/limiter.h"
#include "local/beneath.h"
#include "local/part_file.h"
#include "local/prefix_digest.h"
#include "transfer/part_runner.h"
#include "transfer/pull.h"

namespace qv {
namespace {

// A part no larger than this is received whole into its worker's buffer:
// when it lands ahead of the hashed prefix it can wait there for its turn
// instead of being read back. A larger part goes through a window of
// kWindow bytes.
constexpr int64_t kWholePart = 16 << 20;
constexpr int64_t kWindow = 1 << 20;
// Received bytes are written once this many have gathered: libcurl hands
// bodies over in pieces of at most its receive buffer, and a write for each
// would cost many times the system calls.
constexpr int64_t kFlush = 1 << 20;

// A part in flight: the bytes of it already in the part file (a retry asks
// for the whole part again and skips those: they may be in the digest, and
// must not change), and the buffer its bytes are received into, kept across
// retries.
struct PartState {
  int64_t have = 0;
  int64_t win = 0;  // the part offset of buf[0]
  std::unique_ptr<char[]> buf;
};

// One try at part [offset, offset + len) of a file of fileSize bytes: the
// whole part is asked for, and the bytes of it an earlier try wrote are
// skipped as they come again. A copy shorter than the part ends the try.
// The body is gathered in ps.buf and written at its place in the part file
// kFlush bytes at a time; each write is offered to the digest (null: no digest is kept) while
// still in the buffer. Bytes that came before a failure are written too, so
// that the next try skips them. Bytes count in progress as they
// arrive and are taken back when the try fails, so the shown total never
// keeps bytes that have to come again.
Status partAttempt(const JobContext& ctx, const std::string& path, int64_t fileSize, PartFile& pf,
                   PrefixDigest* digest, int64_t part, int64_t offset, int64_t len, PartState& ps,
                   PartBuffers& buffers) {
  const std::stop_token& st = ctx.st;
  const auto cap = static_cast<int64_t>(buffers.size());
  if (!ps.buf) ps.buf = buffers.take();
  const int64_t start = ps.have;
  Result<std::unique_ptr<HttpResponse>> resp = ctx.client.range(st, path, offset, len, fileSize);
  if (!resp) return std::unexpected(resp.error());

  CountedBytes counted(ctx.rep);
  counted.add(start);
  char* const buf = ps.buf.get();
  if (cap < len) ps.win = start;  // a window: it starts where this try does
  int64_t got = start;            // bytes of the part received; those past ps.have are in buf only
  int64_t arrived = 0;            // bytes of this answer, the skipped ones included
  auto flush = [&]() -> Status {
    if (got == ps.have) return {};
    if (Status s = pf.writeAt(buf + (ps.have - ps.win), static_cast<size_t>(got - ps.have),
                              offset + ps.have);
        !s)
      return s;
    ps.have = got;
    if (digest) digest->grew(part, buf, ps.win, got);
    return {};
  };
  const Status body = (*resp)->readEach([&](const char* data, size_t n) -> Status {
    // Nothing lands outside the part's range.
    if (static_cast<int64_t>(n) > len - arrived) return errf("long part: more than {} bytes", len);
    const size_t came = n;
    // The bytes an earlier try wrote ([0, start) of the part) stay as they
    // are, since they may be hashed already: those that come again are
    // skipped.
    const auto skip =
        static_cast<size_t>(std::clamp<int64_t>(start - arrived, 0, static_cast<int64_t>(n)));
    arrived += static_cast<int64_t>(n);
    data += skip;
    n -= skip;
    while (n > 0) {
      if (got - ps.win == cap) {  // a full window (whole parts never fill theirs)
        if (Status s = flush(); !s) return s;
        ps.win = got;
      }
      const auto take =
          static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), cap - (got - ps.win)));
      std::memcpy(buf + (got - ps.win), data, take);
      got += static_cast<int64_t>(take);
      data += take;
      n -= take;
      if (got - ps.have >= kFlush)
        if (Status s = flush(); !s) return s;
    }
    // Charged after the bytes came, so the cap paces the receiving; the
    // skipped ones were counted when they first came.
    if (ctx.limiter) ctx.limiter->wait(st, static_cast<int64_t>(came));
    counted.add(static_cast<int64_t>(came - skip));
    if (st.stop_requested()) return err(Error::cancelled());
    return {};
  });
  const Status flushed = flush();
  if (st.stop_requested()) return err(Error::cancelled());
  if (!body) return body;
  if (!flushed) return flushed;
  if (arrived != len) return errf("short part: {} of {}", arrived, len);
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
  const bool whole = parts.partSize <= kWholePart;
  const int64_t keepAhead = keepAheadFor(ctx.workers, parts.partSize);
  PartBuffers buffers(static_cast<size_t>(whole ? parts.partSize : kWindow));
  PrefixDigest digest(pf, e.Size, parts.partSize, parts.count, &buffers, whole ? keepAhead : 0);
  PrefixDigest* const dg = e.Sha256 ? &digest : nullptr;
  for (int64_t i = 0; i < parts.count; ++i) {
    if (done.has(i)) {
      rep.addBytes(parts.length(i));
      if (dg) dg->partDone(i);
    }
  }

  std::vector<int64_t> pending;
  for (int64_t i = 0; i < parts.count; ++i) {
    if (parts.length(i) == 0 || done.has(i)) continue;  // an empty part has nothing to fetch
    pending.push_back(i);
  }
  // The parts in flight, at most one per worker.
  Mutex flightMu;
  // Guarded by flightMu (unchecked: the annotations do not apply to a
  // local); an entry is used by its worker only.
  std::map<int64_t, PartState> flight;
  auto stateOf = [&](int64_t i) -> PartState& {
    MutexLock lk(flightMu);
    return flight[i];
  };
  // A part cancelled before its first attempt has no state.
  auto land = [&](int64_t i) {
    MutexLock lk(flightMu);
    PartState ps;
    if (auto it = flight.find(i); it != flight.end()) {
      ps = std::move(it->second);
      flight.erase(it);
    }
    return ps;
  };
  PartRunner crew(st, ctx.pause, ctx.workers);
  // A whole part waits until it would be kept in memory if it landed ahead
  // of the digest: a part read back costs more than the wait, since the
  // digest, not the network, sets the pace. It waits before it takes a
  // stream: the part the digest waits for may need one for its retry.
  if (dg && whole)
    crew.setTurn([&, ahead = keepAhead / parts.partSize + 1](int64_t i) {
      return dg->waitTurn(st, i, ahead);
    });
  const int64_t failedParts = crew.run(
      pending,
      [&](int64_t i, char*) {
        return partAttempt(ctx, e.Path, e.Size, pf, dg, i, parts.offset(i), parts.length(i),
                           stateOf(i), buffers);
      },
      [&](int64_t i) {
        PartState ps = land(i);
        done.add(i);
        if (dg)
          dg->partDone(i, std::move(ps.buf), ps.win);
        else
          buffers.give(std::move(ps.buf));
      },
      [&](int64_t i) {
        if (PartState ps = land(i); ps.buf) buffers.give(std::move(ps.buf));
        if (dg) dg->abandon();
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
  // The file the parts went to: only that one takes the final name.
  Result<FileInfo> mine = pf.info();
  pf.close();
  done.remove();
  if (!mine) return failWith(rep, e, mine.error());
  if (Status s = replaceWritten(dir, names.part, at.name, *mine); !s)
    return failWith(rep, e, s.error());
  rep.fileDone();
  return {};
}

}  // namespace qv
