// The batch upload: one request per batch of small files, its body a zstd
// frame of a tar archive that a producer thread makes from the files while
// the request sends it, through a pipe without a buffer. Each file is read
// once per attempt; the same read feeds its digest, the limiter and the
// archive. The bridge answers with its digest of every file it stored, and
// a file counts as sent only when the two agree.
#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "archive/tar_writer.h"
#include "archive/zstd_stream.h"
#include "engine/byte_pipe.h"
#include "engine/limited_reader.h"
#include "hash/sha256.h"
#include "platform/fs.h"
#include "transfer/batch_runner.h"
#include "transfer/push.h"

namespace qv {
namespace {

// Whole seconds, rounded to the nearest, as the archive carries them.
int64_t roundedSeconds(SysTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  return secs.count() + ((ns - secs).count() >= 500000000 ? 1 : 0);
}

constexpr size_t kChunk = LimitedReader::kMaxRead;

// One batch across its attempts.
class Batch {
 public:
  Batch(const JobContext& ctx, const std::vector<const LocalFile*>& files,
        const RemotePath& remotePath)
      : st_(ctx.st),
        client_(ctx.client),
        ctx_(ctx),
        files_(files),
        lim_(ctx.limiter),
        runner_(ctx.st, ctx.rep, ctx.pause, rels(files)),
        digests_(files.size()) {
    remotes_.reserve(files.size());
    for (const LocalFile* f : files) {
      remotes_.push_back(remotePath(f->rel));
      byteSum_ += f->size;
    }
  }

  Status run() {
    return runner_.run([this] { return attempt(); });
  }

 private:
  Status attempt();
  Status produce(std::stop_token pst, BytePipe& pipe);
  Status addFile(std::stop_token pst, size_t i, archive::TarWriter& tar, char* buf);
  Status verify(const BatchResp& answer);

  static std::vector<std::string> rels(const std::vector<const LocalFile*>& files) {
    std::vector<std::string> r;
    r.reserve(files.size());
    for (const LocalFile* f : files) r.push_back(f->rel);
    return r;
  }

  std::stop_token st_;
  Client& client_;
  const JobContext& ctx_;
  const std::vector<const LocalFile*>& files_;
  Limiter* lim_;
  BatchRunner runner_;
  std::vector<std::string> remotes_;
  int64_t byteSum_ = 0;
  // Per file of the batch, of the bytes archived in this attempt. The
  // producer of an attempt writes it; the attempt reads it only after
  // joining the producer, and no two producers ever run at once.
  std::vector<std::string> digests_;
};

// One making of the batch's stream: the pipe and the thread that fills it
// from the first file on. Ending it closes the pipe, stops the thread and
// waits for it.
struct Production {
  explicit Production(const std::stop_token& st) : link(st, [this] { stop.request_stop(); }) {}
  ~Production() { end(); }
  void end() {
    pipe->closeRead();
    stop.request_stop();
    if (thread.joinable()) thread.join();
  }

  std::shared_ptr<BytePipe> pipe = std::make_shared<BytePipe>();
  std::stop_source stop;
  // An interrupt reaches the producer between files and in limiter waits.
  std::stop_callback<std::function<void()>> link;
  Status produced;  // written by the thread, read after end()
  std::jthread thread;
};

Status Batch::attempt() {
  std::unique_ptr<Production> run;
  // (Re)starts the stream from its first file. The previous production, if
  // any, has ended before the next one begins, so producers never overlap.
  auto begin = [this, &run]() -> Status {
    run.reset();
    std::fill(digests_.begin(), digests_.end(), std::string());
    auto p = std::make_unique<Production>(st_);
    try {
      p->thread = std::jthread([this, p = p.get()] {
        Status s = produce(p->stop.get_token(), *p->pipe);
        p->produced = s;
        p->pipe->closeWrite(s ? std::nullopt : std::optional<Error>(s.error()));
      });
    } catch (const std::system_error& e) {
      return errf("cannot start the batch producer: {}", e.what());
    }
    run = std::move(p);
    return {};
  };
  if (auto s = begin(); !s) return s;

  const std::stop_token st = st_;
  ByteSource body = [&run, st](char* buf, size_t cap) -> Result<size_t> {
    if (!run) return err("the batch producer could not start again");
    return run->pipe->read(st, buf, cap);
  };
  // A redirect to another address, or a request repeated on a fresh
  // connection, takes the stream from the start: the files are read again.
  Rewind rewind = [&begin] { return static_cast<bool>(begin()); };
  // An answer names each file once; room for long paths, bounded all the same.
  const size_t answerLimit = (size_t{1} << 20) + files_.size() * 8192;
  Result<BatchResp> answer = client_.uploadBatch(st_, std::move(body), std::move(rewind), byteSum_,
                                                 static_cast<int64_t>(files_.size()), answerLimit);
  // Whatever happened, the body is over: a producer still writing stops.
  if (run) run->end();
  if (!answer) return std::unexpected(answer.error());
  if (!run) return err("the batch producer could not start again");
  // An answer that came before the whole body went out cannot be trusted.
  if (!run->produced) return run->produced;
  return verify(*answer);
}

Status Batch::produce(std::stop_token pst, BytePipe& pipe) {
  archive::ZstdEncoder enc(
      [&pipe, pst](const char* d, size_t n) -> Status { return pipe.write(pst, d, n); });
  archive::TarWriter tar(enc.asSink());
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (size_t i = 0; i < files_.size(); ++i) {
    if (pst.stop_requested()) return err(Error::cancelled());
    if (auto s = addFile(pst, i, tar, buf.get()); !s) return s;
  }
  if (auto s = tar.close(); !s) return s;
  return enc.finish();
}

// Archives file i. A file that cannot be opened (a link on its way beneath
// the pushed folder, or no longer a regular file) is reported and left
// out, which is not an error of the stream; an error of the archive or of a
// read is.
Status Batch::addFile(std::stop_token pst, size_t i, archive::TarWriter& tar, char* buf) {
  const LocalFile& f = *files_[i];
  Result<std::unique_ptr<File>> opened = ctx_.openLocal(f);
  if (!opened) {
    runner_.fail(i, opened.error());
    return {};
  }
  File& file = **opened;
  Result<FileInfo> info = file.info();
  if (!info) {
    runner_.fail(i, info.error());
    return {};
  }
  const int64_t mtime = roundedSeconds(info->mtime);
  if (auto s = tar.begin({remotes_[i], info->size, mtime}); !s) return s;

  int64_t left = info->size;
  ByteSource raw = [&](char* p, size_t n) -> Result<size_t> {
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left));
    return file.read(p, n);
  };
  std::optional<LimitedReader> limited;
  if (lim_) limited.emplace(raw, lim_, pst);
  Sha256 h;
  while (left > 0) {
    auto got = limited ? limited->read(buf, kChunk) : raw(buf, kChunk);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;  // shorter than its status said: the tar writer objects
    h.update(buf, *got);
    if (auto s = tar.write(buf, *got); !s) return s;
    left -= static_cast<int64_t>(*got);
  }
  digests_[i] = h.hexDigest();
  return {};
}

Status Batch::verify(const BatchResp& answer) {
  const std::unordered_map<std::string, std::string> got = digestsByPath(answer);
  int64_t bad = 0;
  for (size_t i = 0; i < files_.size(); ++i) {
    auto it = got.find(remotes_[i]);
    const bool ok = it != got.end() && !it->second.empty() && it->second == digests_[i];
    if (!ok) {
      ++bad;
      continue;
    }
    runner_.done(i, files_[i]->size);
  }
  if (bad > 0) return errf("{} files did not verify", bad);
  return {};
}

}  // namespace

Status pushBatch(const JobContext& ctx, const std::vector<const LocalFile*>& files,
                 const RemotePath& remotePath) {
  Batch b(ctx, files, remotePath);
  return b.run();
}

}  // namespace qv
