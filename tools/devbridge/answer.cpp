// Answers of the local bridge: JSON, errors, streamed bodies and file
// ranges, all through content providers so that every answer is counted,
// can be cut off by the drop fault, and ends its Call exactly once.
#include <unistd.h>

#include <fmt/format.h>

#include "core/textutil.h"
#include "devbridge/impl.h"

namespace devbridge {

namespace {

// The most that one JSON or file piece holds: a range of 600000 bytes, read in full pieces, goes
// out as 262144, 262144 and 75712.
constexpr size_t kChunk = 256 * 1024;

}  // namespace

// Sends one piece of a body; false means the answer must stop, at the drop limit or on a failed
// write. last marks the piece that completes the body.
bool Server::Impl::emit(Call& c, httplib::DataSink& sink, const char* d, size_t n, bool last) {
  if (c.dropAt) {
    int64_t room = *c.dropAt - c.out.load();
    // With dropAt 1000 and 900 bytes already out, a piece of 300 sends only 100 and ends the
    // answer. A piece that exactly fills the room passes whole.
    if (room < static_cast<int64_t>(n)) {
      if (room > 0) {
        sink.write(d, static_cast<size_t>(room));
        c.out += room;
      }
      faults.count(fault::kDrop, c.rec.route);
      c.rec.completed = false;
      return false;
    }
  }
  // The record is made before the last bytes leave, so that a client that
  // has its answer finds the request in the log.
  if (last) finish(c, true, c.out.load() + static_cast<int64_t>(n));
  if (!sink.write(d, n)) {
    c.rec.completed = false;
    return false;
  }
  c.out += static_cast<int64_t>(n);
  return true;
}

void Server::Impl::finish(Call& c, bool completed, std::optional<int64_t> bytesOut) {
  // Both the providers and their release callbacks get here; the first call makes the record and
  // later ones return.
  if (c.finished.exchange(true)) return;
  // A cut noted earlier by emit stays, even if the caller reports success.
  c.rec.completed = c.rec.completed && completed;
  // emit passes the total itself, as c.out does not yet include the last piece at that point.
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

void Server::Impl::sendJson(const CallPtr& c, httplib::Response& res, int status,
                            const std::string& body) {
  res.status = status;
  c->rec.status = status;
  // The provider runs after this function has returned, so the lambda shares ownership of the
  // text.
  auto data = std::make_shared<std::string>(body);
  res.set_content_provider(
      data->size(), "application/json",
      [this, c, data](size_t offset, size_t length, httplib::DataSink& sink) {
        size_t n = std::min(length, kChunk);
        return emit(*c, sink, data->data() + offset, n, offset + n == data->size());
      },
      [this, c](bool ok) { finish(*c, ok); });
}

void Server::Impl::sendError(const CallPtr& c, httplib::Response& res, int status,
                             const std::string& message, bool passcode) {
  qv::ojson j;
  j["error"] = message;
  if (passcode) j["passcode"] = true;
  sendJson(c, res, status, qv::dumpJson(j));
}

void Server::Impl::sendFailure(const CallPtr& c, httplib::Response& res, const qv::Error& e) {
  if (const auto* api = e.apiError()) {
    sendError(c, res, static_cast<int>(api->Status), api->Message);
  } else {
    sendError(c, res, 500, e.message());
  }
}

// produce runs to its end inside a single provider call. It must return the failure that write
// gives it, since that leaves the body without its end chunk, and must not keep write, which
// refers to locals of that call.
void Server::Impl::sendStream(
    const CallPtr& c, httplib::Response& res, int status, const std::string& type,
    std::function<qv::Status(const std::function<qv::Status(const char*, size_t)>&)> produce) {
  res.status = status;
  c->rec.status = status;
  res.set_chunked_content_provider(
      type,
      [this, c, produce = std::move(produce)](size_t, httplib::DataSink& sink) {
        auto write = [&](const char* d, size_t n) -> qv::Status {
          if (!emit(*c, sink, d, n, false)) return qv::err("answer cut off");
          return {};
        };
        if (!produce(write)) {
          c->rec.completed = false;
          return false;  // no end chunk: the client sees a broken body
        }
        // No piece of a stream is marked last, so the record is made here, before done() sends the
        // end chunk.
        finish(*c, true);
        sink.done();
        return true;
      },
      [this, c](bool ok) { finish(*c, ok); });
}

// Takes over fd: it is closed here for an empty range, otherwise by the release callback.
void Server::Impl::sendFile(const CallPtr& c, httplib::Response& res, int status, int fd,
                            int64_t offset, int64_t length, const std::string& type) {
  res.status = status;
  c->rec.status = status;
  if (length == 0) {
    ::close(fd);
    res.set_content("", type);
    finish(*c, true);
    return;
  }
  auto buf = std::make_shared<std::vector<char>>(kChunk);
  res.set_content_provider(
      static_cast<size_t>(length), type,
      [this, c, fd, offset, length, buf](size_t off, size_t len, httplib::DataSink& sink) {
        size_t want = std::min(len, buf->size());
        ssize_t r =
            ::pread(fd, buf->data(), want, static_cast<off_t>(offset + static_cast<int64_t>(off)));
        if (r <= 0) return false;  // the file shrank or failed: cut the answer
        // Judged by the bytes read, not those wanted, so a short read does not end the call early.
        bool last = off + static_cast<size_t>(r) == static_cast<size_t>(length);
        if (!emit(*c, sink, buf->data(), static_cast<size_t>(r), last)) return false;
        if (c->acct != nullptr) {
          std::lock_guard lock(c->acct->mu);
          c->acct->downloadedBytes += r;
        }
        return true;
      },
      [this, c, fd](bool ok) {
        ::close(fd);
        finish(*c, ok);
      });
}

// Waits up to d, but returns at once if stopping is already set. Code that sets stopping must hold
// stopMu and then notify stopCv, or the wait may run its full time.
void Server::Impl::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(stopMu);
  stopCv.wait_for(lock, d, [&] { return stopping; });
}

}  // namespace devbridge
