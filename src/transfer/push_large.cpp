// The large-file upload: announce the file with its digest, learn the part
// size and the parts the bridge already holds, send the others in parallel
// (each with its own digest), then complete the upload. Nothing is kept
// locally between runs: the bridge's bookkeeping is what resumes.
//
// The file is opened once, and its digest and every part come from that
// open file. The pass that hashes the whole file also hashes its parts for
// the part size the share announced; when the bridge chooses that size, as
// it does unless an upload begun under another size resumes, each part goes
// out with its digest at hand and is read once more, to be sent. Otherwise
// each part is hashed before it is sent, as it has to be when the digest
// came from the index (--checksum): hashing there, on the part workers,
// costs the same second hash of every byte as a second pass before the
// upload would, but reads each part again while it is still in the page
// cache, and overlaps the hashing with the sending.
#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "bridge/retry.h"
#include "engine/limited_reader.h"
#include "hash/sha256.h"
#include "local/file_digests.h"
#include "platform/fs.h"
#include "transfer/part_runner.h"
#include "transfer/push.h"

namespace qv {
namespace {

// Reads [off, off+len) of an open file at positions, as a ByteSource; the
// file being shorter than that is an error.
ByteSource rangeReader(File& file, int64_t off, int64_t len, std::shared_ptr<int64_t> pos) {
  return [&file, off, len, pos](char* buf, size_t cap) -> Result<size_t> {
    const int64_t left = len - *pos;
    if (left <= 0) return 0;
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(cap)));
    Result<size_t> k = file.readAt(buf, n, off + *pos);
    if (!k) return k;
    if (*k == 0) return errf("read {}: the file is shorter than when it was listed", file.path());
    *pos += static_cast<int64_t>(*k);
    return k;
  };
}

class LargeUpload {
 public:
  LargeUpload(const JobContext& ctx, LocalFile& file, const std::string& remote, int64_t partSize)
      : st_(ctx.st),
        client_(ctx.client),
        ctx_(ctx),
        file_(file),
        remote_(remote),
        lim_(ctx.limiter),
        rep_(ctx.rep),
        workers_(ctx.workers),
        pause_(ctx.pause),
        assumedPartSize_(partSize) {}

  Status run();

 private:
  Status failWith(Error e) {
    rep_.fail(file_.rel, e);
    return std::unexpected(std::move(e));
  }
  Status sendPart(int64_t n, char* buf, PartStream& stream);
  Result<std::string> partDigest(int64_t n, char* buf);

  std::stop_token st_;
  Client& client_;
  const JobContext& ctx_;
  LocalFile& file_;
  const std::string& remote_;
  Limiter* lim_;
  Progress& rep_;
  int64_t workers_;
  Pause& pause_;
  const int64_t assumedPartSize_;
  std::unique_ptr<File> open_;  // the file, for the hash pass and every part
  // The parts' digests from the hash pass, when they fit the bridge's
  // layout; else empty.
  std::vector<Sha256Digest> digests_;
  InitResp init_;
  PartLayout parts_;
};

Status LargeUpload::run() {
  Result<std::unique_ptr<File>> opened = ctx_.openLocal(file_);
  if (!opened) return failWith(opened.error());
  open_ = std::move(*opened);
  int64_t digestPartSize = 0;
  if (file_.sha.empty()) {
    rep_.note("hashing " + file_.rel);
    Result<FileDigests> d = hashWholeAndParts(*open_, file_.size, assumedPartSize_, kMaxParts, st_);
    if (!d && d.error().isCancelled()) return std::unexpected(d.error());
    if (!d) return failWith(d.error());
    file_.sha = std::move(d->whole);
    digests_ = std::move(d->parts);
    digestPartSize = d->partSize;
  }

  const InitReq req{remote_, file_.sha, file_.size};
  Status s = retry(
      st_, attemptsFor(RequestKind::uploadInit),
      [&]() -> Status {
        auto d = client_.uploadInit(st_, req);
        if (!d) return std::unexpected(d.error());
        init_ = std::move(*d);
        return {};
      },
      pause_);
  if (!s) return failWith(s.error());

  if (init_.Already) {
    rep_.addBytes(file_.size);
    rep_.fileDone();
    return {};
  }
  if (auto c = checkLayout(init_, file_.size); !c) return failWith(c.error());
  parts_ = PartLayout{file_.size, init_.PartSize, init_.Total};
  if (digestPartSize != init_.PartSize || static_cast<int64_t>(digests_.size()) != init_.Total) {
    digests_.clear();
    digests_.shrink_to_fit();
  }

  std::vector<char> held(static_cast<size_t>(init_.Total));
  for (int64_t n : init_.PartsDone) held[static_cast<size_t>(n)] = 1;
  std::vector<int64_t> pending;
  for (int64_t n = 0; n < init_.Total; ++n) {
    if (held[static_cast<size_t>(n)])
      rep_.addBytes(parts_.length(n));
    else
      pending.push_back(n);
  }

  PartRunner crew(st_, pause_, workers_);
  const int64_t failed = crew.run(pending, [this](int64_t n, char* buf, PartStream& stream) {
    return sendPart(n, buf, stream);
  });
  if (st_.stop_requested()) return err(Error::cancelled());
  if (failed > 0) return failWith(Error(fmt::format("{} parts failed", failed)));

  s = retry(
      st_, attemptsFor(RequestKind::uploadComplete),
      [&] { return client_.completeUpload(st_, init_.UploadID); }, pause_);
  if (!s) return failWith(s.error());
  rep_.fileDone();
  return {};
}

// One attempt at part n: its digest first (it travels in a header), then
// the range itself as the body. Bytes counted while sending are taken back
// when the attempt fails, so a part never counts twice. Once the body's
// last byte is handed over, what is left is the wait for the answer: the
// stream goes to the next part.
Status LargeUpload::sendPart(int64_t n, char* buf, PartStream& stream) {
  const int64_t off = parts_.offset(n);
  const int64_t len = parts_.length(n);
  File& file = *open_;
  Result<std::string> sha = partDigest(n, buf);
  if (!sha) return std::unexpected(sha.error());

  // Declared before the answer, so that the answer (and the body source that
  // counts into it) is gone before the count is settled.
  CountedBytes counted(rep_);
  auto pos = std::make_shared<int64_t>(0);
  auto reader = std::make_shared<LimitedReader>(rangeReader(file, off, len, pos), lim_, st_,
                                                [&counted](int64_t k) { counted.add(k); });
  // The range can be read again from its start (a redirect, a connection
  // that died under a repeated request); what it counted so far goes back.
  Rewind rewind = [pos, &counted] {
    *pos = 0;
    counted.restart();
    return true;
  };
  // The answer is closed inside the call, before the file.
  const Status s = client_.putPart(
      st_, init_.UploadID, n,
      [reader, pos, len, &stream](char* b, size_t cap) {
        Result<size_t> r = reader->read(b, cap);
        if (r && *pos >= len) stream.release();
        return r;
      },
      std::move(rewind), len, *sha);
  if (s) counted.keep();
  return s;
}

// The digest of part n: kept from the hash pass, the whole file's for a
// file of one part, or else read and hashed now.
Result<std::string> LargeUpload::partDigest(int64_t n, char* buf) {
  if (!digests_.empty()) return toHex(digests_[static_cast<size_t>(n)]);
  if (parts_.count == 1) return file_.sha;
  auto pos = std::make_shared<int64_t>(0);
  ByteSource r = rangeReader(*open_, parts_.offset(n), parts_.length(n), pos);
  Sha256 h;
  for (;;) {
    auto got = r(buf, PartRunner::kBuffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    h.update(buf, *got);
  }
  return h.hexDigest();
}

}  // namespace

Status checkLayout(const InitResp& r, int64_t size) {
  if (r.UploadID.empty() || r.UploadID.find_first_of("/?#% \t\r\n") != std::string::npos)
    return errf("the bridge gave an unusable upload id \"{}\"", r.UploadID);
  if (r.PartSize <= 0) return errf("the bridge gave a part size of {}", r.PartSize);
  const int64_t want = partCount(size, r.PartSize);
  // A part size absurdly small for the file would only waste memory and
  // requests; a sound bridge is far from this.
  if (want > kMaxParts)
    return errf("the bridge gave a part size of {} bytes for a file of {} bytes", r.PartSize, size);
  if (r.Total != want)
    return errf("the bridge gave {} parts of {} bytes for a file of {} bytes", r.Total, r.PartSize,
                size);
  for (int64_t n : r.PartsDone)
    if (n < 0 || n >= r.Total) return errf("the bridge holds part {} of only {}", n, r.Total);
  return {};
}

Status pushLarge(const JobContext& ctx, LocalFile& file, const std::string& remote,
                 int64_t partSize) {
  LargeUpload u(ctx, file, remote, partSize);
  return u.run();
}

}  // namespace qv
