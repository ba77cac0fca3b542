// Answers of the local bridge: JSON, errors, streamed bodies and file
// ranges, all through body providers (see exchange.h).
#include <unistd.h>

#include <fmt/format.h>

#include "bridge/api/headers.h"
#include "core/textutil.h"
#include "devbridge/api/exchange.h"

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

// Sends n answer bytes through put(k) (which sends the first k of them)
// unless the drop fault cuts the body here; false ends the answer and the
// connection. last: these bytes end it.
bool emit(State& s, Call& c, size_t n, bool last, const std::function<bool(size_t)>& put) {
  if (c.dropAt) {
    int64_t room = *c.dropAt - c.out.load();
    if (room < static_cast<int64_t>(n)) {
      if (room > 0 && put(static_cast<size_t>(room))) c.out += room;
      s.faults.count(fault::kDrop, *c.rec.route);
      c.rec.completed = false;
      return false;
    }
  }
  // The record is made before the last bytes leave, so that a client that
  // has its answer finds the request in the log.
  if (last) finish(s, c, true, c.out.load() + static_cast<int64_t>(n));
  if (!put(n)) {
    c.rec.completed = false;
    return false;
  }
  c.out += static_cast<int64_t>(n);
  return true;
}

bool emit(State& s, Call& c, http::Sink& sink, const char* d, size_t n, bool last) {
  return emit(s, c, n, last, [&](size_t k) { return sink.write(d, k); });
}

}  // namespace

void finish(State& s, Call& c, bool completed, std::optional<int64_t> bytesOut) {
  if (c.finished.exchange(true)) return;
  c.rec.completed = c.rec.completed && completed;
  c.rec.bytesOut = bytesOut ? *bytesOut : c.out.load();
  c.rec.millis =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c.start).count();
  if (s.opts.logLine) {
    std::string target = c.rec.path + (c.rec.query.empty() ? "" : "?" + c.rec.query);
    s.opts.logLine(fmt::format(
        "{} {} {} {} in={} out={}{} {:.1f}ms{}",
        qv::formatRfc3339(qv::SysTime(
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()))),
        c.rec.method, target, c.rec.status, c.rec.bytesIn, c.rec.bytesOut,
        c.rec.completed ? "" : " (cut off)", c.rec.millis,
        c.rec.account.empty() ? "" : " account=" + c.rec.account));
  }
  s.log.add(c.rec);
}

void drainBody(Exchange& x) {
  std::vector<char> buf(1 << 20);
  while (!x.body.finished()) {
    auto n = x.body.read(buf.data(), buf.size());
    if (!n || *n == 0) break;
  }
  x.call->rec.bytesIn = x.body.received();
}

void sendJson(Exchange& x, int status, const qv::ojson& body) {
  sendJsonText(x, status, qv::dumpJson(body));
}

void sendJsonText(Exchange& x, int status, std::string body) {
  State& s = x.state;
  const CallPtr& c = x.call;
  x.res.status = status;
  c->rec.status = status;
  auto data = std::make_shared<std::string>(std::move(body));
  x.res.setProvider(
      static_cast<int64_t>(data->size()), qv::api::media::kJson,
      [&s, c, data](http::Sink& sink) {
        for (size_t off = 0; off < data->size();) {
          size_t n = std::min(data->size() - off, kChunk);
          if (!emit(s, *c, sink, data->data() + off, n, off + n == data->size())) return false;
          off += n;
        }
        if (data->empty()) finish(s, *c, true);
        return true;
      },
      [&s, c](bool ok) { finish(s, *c, ok); });
}

void sendError(Exchange& x, int status, const std::string& message, bool passcode) {
  sendJson(x, status, qv::encodeErrorResp({message, passcode}));
}

void sendFailure(Exchange& x, const qv::Error& e) {
  if (const auto* api = e.apiError()) {
    sendError(x, static_cast<int>(api->Status), api->Message);
  } else {
    sendError(x, 500, e.message());
  }
}

void sendStream(Exchange& x, int status, const std::string& type,
                std::function<qv::Status(const qv::ByteSink&)> produce) {
  State& s = x.state;
  const CallPtr& c = x.call;
  x.res.status = status;
  c->rec.status = status;
  x.res.setChunkedProvider(
      type,
      [&s, c, produce = std::move(produce)](http::Sink& sink) {
        const qv::ByteSink write = [&](const char* d, size_t n) -> qv::Status {
          if (!emit(s, *c, sink, d, n, false)) return qv::err("answer cut off");
          return {};
        };
        if (!produce(write)) {
          c->rec.completed = false;
          return false;  // no end chunk: the client sees a broken body
        }
        finish(s, *c, true);
        return true;
      },
      [&s, c](bool ok) { finish(s, *c, ok); });
}

void sendFile(Exchange& x, int status, int fd, int64_t offset, int64_t length,
              const std::string& type) {
  State& s = x.state;
  const CallPtr& c = x.call;
  x.res.status = status;
  c->rec.status = status;
  if (length == 0) {
    ::close(fd);
    x.res.setContent("", type);
    finish(s, *c, true);
    return;
  }
  auto file = std::make_shared<FileCloser>(fd);
  x.res.setProvider(
      length, type,
      [&s, c, file, offset, length](http::Sink& sink) {
        for (int64_t sent = 0; sent < length;) {
          auto n = static_cast<size_t>(std::min(length - sent, kFilePiece));
          bool last = sent + static_cast<int64_t>(n) == length;
          auto put = [&](size_t k) {
            // Counted as the bytes leave: a client that has them sees them counted.
            if (c->acct != nullptr) c->acct->countDownloaded(static_cast<int64_t>(k));
            return sink.writeFile(file->fd, offset + sent, k);
          };
          // A file that shrank or failed cuts the answer.
          if (!emit(s, *c, n, last, put)) return false;
          sent += static_cast<int64_t>(n);
        }
        return true;
      },
      [&s, c](bool ok) { finish(s, *c, ok); });
}

}  // namespace devbridge
