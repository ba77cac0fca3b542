// Answers of the local bridge: JSON, errors, streamed bodies and file
// ranges, all through body providers so that every answer is counted, can
// be cut off by the drop fault, and ends its Call exactly once.
#include <unistd.h>

#include <fmt/format.h>

#include "core/textutil.h"
#include "devbridge/api/impl.h"

namespace devbridge {

namespace {

constexpr size_t kChunk = 256 * 1024;
// A file goes out in pieces this large, so that the drop fault and the
// download counter see its progress.
constexpr int64_t kFilePiece = 8 << 20;

// Closes the answer's file once the answer is gone, however it ended.
struct FileCloser {
  explicit FileCloser(int f) : fd(f) {}
  ~FileCloser() { ::close(fd); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  int fd;
};

}  // namespace

bool Server::Impl::emit(Call& c, size_t n, bool last, const std::function<bool(size_t)>& put) {
  if (c.dropAt) {
    int64_t room = *c.dropAt - c.out.load();
    if (room < static_cast<int64_t>(n)) {
      if (room > 0 && put(static_cast<size_t>(room))) c.out += room;
      faults.count(fault::kDrop, c.route);
      c.rec.completed = false;
      return false;
    }
  }
  // The record is made before the last bytes leave, so that a client that
  // has its answer finds the request in the log.
  if (last) finish(c, true, c.out.load() + static_cast<int64_t>(n));
  if (!put(n)) {
    c.rec.completed = false;
    return false;
  }
  c.out += static_cast<int64_t>(n);
  return true;
}

bool Server::Impl::emit(Call& c, http::Sink& sink, const char* d, size_t n, bool last) {
  return emit(c, n, last, [&](size_t k) { return sink.write(d, k); });
}

void Server::Impl::finish(Call& c, bool completed, std::optional<int64_t> bytesOut) {
  if (c.finished.exchange(true)) return;
  c.rec.completed = c.rec.completed && completed;
  c.rec.bytesOut = bytesOut ? *bytesOut : c.out.load();
  c.rec.millis =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c.start).count();
  if (opts.logLine) {
    std::string target = c.rec.path + (c.rec.query.empty() ? "" : "?" + c.rec.query);
    opts.logLine(fmt::format("{} {} {} {} in={} out={}{} {:.1f}ms{}",
                             qv::formatRfc3339(qv::SysTime(std::chrono::floor<std::chrono::seconds>(
                                 std::chrono::system_clock::now()))),
                             c.rec.method, target, c.rec.status, c.rec.bytesIn, c.rec.bytesOut,
                             c.rec.completed ? "" : " (cut off)", c.rec.millis,
                             c.rec.account.empty() ? "" : " account=" + c.rec.account));
  }
  log.add(c.rec);
}

void Server::Impl::sendJson(const CallPtr& c, http::Response& res, int status,
                            const std::string& body) {
  res.status = status;
  c->rec.status = status;
  auto data = std::make_shared<std::string>(body);
  res.setProvider(
      static_cast<int64_t>(data->size()), "application/json",
      [this, c, data](http::Sink& sink) {
        for (size_t off = 0; off < data->size();) {
          size_t n = std::min(data->size() - off, kChunk);
          if (!emit(*c, sink, data->data() + off, n, off + n == data->size())) return false;
          off += n;
        }
        if (data->empty()) finish(*c, true);
        return true;
      },
      [this, c](bool ok) { finish(*c, ok); });
}

void Server::Impl::sendError(const CallPtr& c, http::Response& res, int status,
                             const std::string& message, bool passcode) {
  qv::ojson j;
  j["error"] = message;
  if (passcode) j["passcode"] = true;
  sendJson(c, res, status, qv::dumpJson(j));
}

void Server::Impl::sendFailure(const CallPtr& c, http::Response& res, const qv::Error& e) {
  if (const auto* api = e.apiError()) {
    sendError(c, res, static_cast<int>(api->Status), api->Message);
  } else {
    sendError(c, res, 500, e.message());
  }
}

void Server::Impl::sendStream(
    const CallPtr& c, http::Response& res, int status, const std::string& type,
    std::function<qv::Status(const std::function<qv::Status(const char*, size_t)>&)> produce) {
  res.status = status;
  c->rec.status = status;
  res.setChunkedProvider(
      type,
      [this, c, produce = std::move(produce)](http::Sink& sink) {
        auto write = [&](const char* d, size_t n) -> qv::Status {
          if (!emit(*c, sink, d, n, false)) return qv::err("answer cut off");
          return {};
        };
        if (!produce(write)) {
          c->rec.completed = false;
          return false;  // no end chunk: the client sees a broken body
        }
        finish(*c, true);
        return true;
      },
      [this, c](bool ok) { finish(*c, ok); });
}

void Server::Impl::sendFile(const CallPtr& c, http::Response& res, int status, int fd,
                            int64_t offset, int64_t length, const std::string& type) {
  res.status = status;
  c->rec.status = status;
  if (length == 0) {
    ::close(fd);
    res.setContent("", type);
    finish(*c, true);
    return;
  }
  auto file = std::make_shared<FileCloser>(fd);
  res.setProvider(
      length, type,
      [this, c, file, offset, length](http::Sink& sink) {
        for (int64_t sent = 0; sent < length;) {
          auto n = static_cast<size_t>(std::min(length - sent, kFilePiece));
          bool last = sent + static_cast<int64_t>(n) == length;
          auto put = [&](size_t k) {
            // Counted as the bytes leave: a client that has them sees them counted.
            if (c->acct != nullptr) {
              std::lock_guard lock(c->acct->mu);
              c->acct->downloadedBytes += static_cast<int64_t>(k);
            }
            return sink.writeFile(file->fd, offset + sent, k);
          };
          // A file that shrank or failed cuts the answer.
          if (!emit(*c, n, last, put)) return false;
          sent += static_cast<int64_t>(n);
        }
        return true;
      },
      [this, c](bool ok) { finish(*c, ok); });
}

void Server::Impl::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(stopMu);
  stopCv.wait_for(lock, d, [&] { return stopping; });
}

}  // namespace devbridge
