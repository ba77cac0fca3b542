// The large-file upload: announce the file with its digest, learn the part
// size and the parts the bridge already holds, send the others in parallel
// (each with its own digest), then complete the upload. Nothing is kept
// locally between runs: the bridge's bookkeeping is what resumes.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bridge/retry.h"
#include "commands/batching.h"
#include "commands/push.h"
#include "core/sha256.h"
#include "engine/channel.h"
#include "engine/limited_reader.h"
#include "local/hash.h"
#include "platform/fd.h"

namespace qv {
namespace {

constexpr int kInitAttempts = 5;
constexpr int kPartAttempts = 6;
constexpr int kCompleteAttempts = 5;
constexpr size_t kChunk = LimitedReader::kMaxRead;

// Reads [off, off+len) of fd at positions, as a ReadFn; the file being
// shorter than that is an error.
ByteSource rangeReader(int fd, const std::string& abs, int64_t off, int64_t len,
                       std::shared_ptr<int64_t> pos) {
  return [=](char* buf, size_t cap) -> Result<size_t> {
    const int64_t left = len - *pos;
    if (left <= 0) return 0;
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(cap)));
    for (;;) {
      ssize_t k = ::pread(fd, buf, n, off + *pos);
      if (k > 0) {
        *pos += k;
        return static_cast<size_t>(k);
      }
      if (k == 0) return errf("read {}: the file is shorter than when it was listed", abs);
      if (errno != EINTR) return std::unexpected(sysError("read " + abs, errno));
    }
  };
}

class LargeUpload {
 public:
  LargeUpload(std::stop_token st, Client& client, LocalFile& file, const std::string& remote,
              Limiter* lim, Progress& rep, int64_t workers, Pause& pause)
      : st_(std::move(st)),
        client_(client),
        file_(file),
        remote_(remote),
        lim_(lim),
        rep_(rep),
        workers_(workers),
        pause_(pause) {}

  Status run();

 private:
  Status failWith(Error e) {
    rep_.fail(file_.rel, e);
    return std::unexpected(std::move(e));
  }
  int64_t partLength(int64_t n) const {
    return std::min(init_.PartSize, file_.size - n * init_.PartSize);
  }
  void sendParts(const std::vector<int64_t>& pending);
  Status sendPart(int64_t n);

  std::stop_token st_;
  Client& client_;
  LocalFile& file_;
  const std::string& remote_;
  Limiter* lim_;
  Progress& rep_;
  int64_t workers_;
  Pause& pause_;
  InitResp init_;
  std::atomic<int64_t> failedParts_{0};
};

Status LargeUpload::run() {
  if (file_.sha.empty()) {
    rep_.note("hashing " + file_.rel);
    auto sha = sha256File(localFileSystem(), file_.abs);
    if (!sha) return failWith(sha.error());
    file_.sha = *sha;
  }

  const std::string body =
      dumpJson(json{{"path", remote_}, {"sha256", file_.sha}, {"size", file_.size}});
  Status s = retry(
      st_, kInitAttempts,
      [&]() -> Status {
        json ans;
        if (auto r = client_.json(st_, "POST", "/api/upload/init", body, &ans); !r) return r;
        auto d = decodeInit(ans);
        if (!d) return std::unexpected(d.error());
        init_ = std::move(*d);
        return {};
      },
      pause_);
  if (!s) return failWith(s.error());

  if (init_.Already) {
    rep_.bytes.fetch_add(file_.size);
    rep_.done.fetch_add(1);
    rep_.print();
    return {};
  }
  if (auto c = checkLayout(init_, file_.size); !c) return failWith(c.error());

  std::vector<char> held(static_cast<size_t>(init_.Total));
  for (int64_t n : init_.PartsDone) held[static_cast<size_t>(n)] = 1;
  std::vector<int64_t> pending;
  for (int64_t n = 0; n < init_.Total; ++n) {
    if (held[static_cast<size_t>(n)]) {
      rep_.bytes.fetch_add(partLength(n));
      rep_.print();
    } else {
      pending.push_back(n);
    }
  }

  sendParts(pending);
  if (st_.stop_requested()) return err(Error::cancelled());
  if (int64_t f = failedParts_.load(); f > 0)
    return failWith(Error(fmt::format("{} parts failed", f)));

  const std::string path = fmt::format("/api/upload/{}/complete", init_.UploadID);
  s = retry(
      st_, kCompleteAttempts, [&] { return client_.json(st_, "POST", path, "{}", nullptr); },
      pause_);
  if (!s) return failWith(s.error());
  rep_.done.fetch_add(1);
  rep_.print();
  return {};
}

// Hands the pending parts, in order, to max(2, workers / 2) part workers over
// a queue without a buffer, so at most that many parts are in flight.
void LargeUpload::sendParts(const std::vector<int64_t>& pending) {
  if (pending.empty()) return;
  Chan<int64_t> queue;
  std::vector<std::jthread> crew;
  const int p = partWorkers(workers_);
  for (int i = 0; i < p; ++i) {
    try {
      crew.emplace_back([this, &queue] {
        while (auto n = queue.receive(st_)) {
          Status s = retry(
              st_, kPartAttempts, [&] { return sendPart(*n); }, pause_);
          if (!s) failedParts_.fetch_add(1);
        }
      });
    } catch (const std::system_error&) {
      break;  // fewer workers; at least one is needed
    }
  }
  if (crew.empty()) {
    failedParts_.fetch_add(static_cast<int64_t>(pending.size()));
    return;
  }
  for (int64_t n : pending) {
    if (st_.stop_requested() || !queue.send(st_, n)) break;
  }
  queue.close();
  for (auto& t : crew) t.join();
}

// One attempt at part n: digest of the range first (it travels in a
// header), then the range itself as the body. Bytes counted while sending
// are taken back when the attempt fails, so a part never counts twice.
Status LargeUpload::sendPart(int64_t n) {
  const int64_t off = n * init_.PartSize;
  const int64_t len = partLength(n);
  Fd fd(::open(file_.abs.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(sysError("open " + file_.abs, errno));

  std::string sha;
  {
    auto pos = std::make_shared<int64_t>(0);
    ByteSource r = rangeReader(fd.get(), file_.abs, off, len, pos);
    std::unique_ptr<char[]> buf(new char[kChunk]);
    Sha256 h;
    for (;;) {
      auto got = r(buf.get(), kChunk);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      h.update(buf.get(), *got);
    }
    sha = h.hexDigest();
  }

  auto counted = std::make_shared<std::atomic<int64_t>>(0);
  auto pos = std::make_shared<int64_t>(0);
  auto reader = std::make_shared<LimitedReader>(rangeReader(fd.get(), file_.abs, off, len, pos),
                                                lim_, st_, [this, counted](int64_t k) {
                                                  counted->fetch_add(k);
                                                  rep_.bytes.fetch_add(k);
                                                  rep_.print();
                                                });
  ReqBody body;
  body.stream = [reader](char* buf, size_t cap) { return reader->read(buf, cap); };
  // The range can be read again from its start (a redirect, a connection
  // that died under a repeated request); what it counted so far goes back.
  body.rewind = [this, pos, counted] {
    *pos = 0;
    rep_.bytes.fetch_sub(counted->exchange(0));
    return true;
  };
  auto resp = client_.req(st_, "PUT", fmt::format("/api/upload/{}/part/{}", init_.UploadID, n),
                          std::move(body),
                          {{"Content-Type", "application/octet-stream"},
                           {"Content-Length", std::to_string(len)},
                           {"X-Part-Sha256", sha}});
  Status s;
  if (!resp)
    s = std::unexpected(resp.error());
  else
    s = discardAnswer(**resp);
  resp = Result<std::unique_ptr<HttpResponse>>{};  // closes the answer before the file
  if (!s) rep_.bytes.fetch_sub(counted->load());
  return s;
}

}  // namespace

Result<InitResp> decodeInit(const json& j) {
  if (!j.is_object()) return err("the bridge's init answer is not a JSON object");
  InitResp r;
  readBool(j, "already", r.Already);
  readStr(j, "upload_id", r.UploadID);
  readInt(j, "part_size", r.PartSize);
  readInt(j, "parts_total", r.Total);
  if (auto d = j.find("parts_done"); d != j.end() && d->is_array()) {
    for (const auto& n : *d) {
      if (!n.is_number_integer())
        return err("the bridge's init answer lists a part that is no number");
      r.PartsDone.push_back(n.get<int64_t>());
    }
  }
  return r;
}

Status checkLayout(const InitResp& r, int64_t size) {
  if (r.UploadID.empty() || r.UploadID.find_first_of("/?#% \t\r\n") != std::string::npos)
    return errf("the bridge gave an unusable upload id \"{}\"", r.UploadID);
  if (r.PartSize <= 0) return errf("the bridge gave a part size of {}", r.PartSize);
  const int64_t want = size / r.PartSize + (size % r.PartSize != 0 ? 1 : 0);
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

Status pushLarge(std::stop_token st, Client& client, LocalFile& file, const std::string& remote,
                 Limiter* lim, Progress& rep, int64_t workers, Pause& pause) {
  LargeUpload u(std::move(st), client, file, remote, lim, rep, workers, pause);
  return u.run();
}

}  // namespace qv
