/*
 * Moves one HTTP transfer forward on the thread that waits for it: read() and readEach() call
 * step(), step() runs libcurl, and libcurl calls back into onRead, onHeader and onWrite, which
 * change the same State. Body bytes land in buf, from which read() copies, or go directly to a
 * sink while readEach() runs. A full buffer pauses the transfer, and it stays paused until a
 * reader has emptied the buffer and resumes it. Every ending sets done, and a bad one also sets
 * failure, which is reported only after the buffered bytes are used up.
 */
#include "bridge/http_transfer.h"

#include <algorithm>
#include <cstring>

#include "core/textutil.h"

namespace qv {
namespace {

// Longest single wait in step(), so an idle transfer checks its time-outs about ten times a
// second.
constexpr auto kPollStep = std::chrono::milliseconds(100);

// "300 s", or "250 ms" below a whole second.
std::string durationText(std::chrono::milliseconds d) {
  // 300000 ms reads "300 s", while 1500 ms stays "1500 ms" so that nothing is rounded away.
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

HttpResponse::State::~State() {
  // Destroying the stop callback waits for one that is running on another thread, so it must go
  // first: after this no callback can run while the slot is taken apart or handed to another
  // request.
  wake.reset();
  if (slot) {
    curl_multi_remove_handle(slot->multi, slot->easy);
    buf.clear();
    // clear() keeps the allocation, so the slot's next request can reuse it. A buffer that grew
    // past 2 MiB is freed with the State instead of staying with an idle slot.
    if (buf.capacity() <= 2 * kMaxBuffered) slot->spare.swap(buf);
    if (client) client->release(std::move(slot));
  }
  if (headerList) curl_slist_free_all(headerList);
  if (connectList) curl_slist_free_all(connectList);
}

// Only the first call sets the time: the header time-out counts from it, and a repeated call must
// not push it back. restartBody() clears the flag for a body sent again.
void HttpResponse::State::markSendDone() {
  if (!sendDone) {
    sendDone = true;
    sendDoneAt = std::chrono::steady_clock::now();
  }
}

size_t HttpResponse::State::onRead(char* out, size_t size, size_t n, void* p) {
  auto* s = static_cast<State*>(p);
  size_t cap = size * n;
  // With a known length, never offers more than was announced: at length 100 with 90 sent, a 64
  // KiB request is cut to 10 bytes.
  if (s->knownLength >= 0) {
    int64_t left = s->knownLength - s->sent;
    if (left <= 0) {
      s->markSendDone();
      return 0;
    }
    cap = std::min<size_t>(cap, static_cast<size_t>(left));
  }
  size_t got = 0;
  if (s->body) {
    got = std::min(cap, s->body->size() - static_cast<size_t>(s->sent));
    std::memcpy(out, s->body->data() + s->sent, got);
  } else if (s->stream) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = s->stream(out, cap);
    // Time the source took is set aside here so that stalled() can subtract it from the peer's
    // waiting time.
    s->ownTime += std::chrono::steady_clock::now() - t0;
    if (!r) {
      s->bodyError = r.error();
      return CURL_READFUNC_ABORT;
    }
    got = *r;
  }
  s->sent += static_cast<int64_t>(got);
  // A chunked body ends at the first empty read; one of known length ends with its last byte,
  // without waiting for another call.
  if (got == 0 || (s->knownLength >= 0 && s->sent >= s->knownLength)) s->markSendDone();
  if (got == 0 && s->knownLength >= 0 && s->sent < s->knownLength) {
    s->bodyError = Error("request body ended before its announced length");
    return CURL_READFUNC_ABORT;
  }
  return got;
}

bool HttpResponse::State::restartBody() {
  // Nothing was taken yet, so even a stream without a rewind function can start.
  if (sent == 0) return true;
  if (stream && (!rewind || !rewind())) return false;
  sent = 0;
  sendDone = false;
  bodyError.reset();
  return true;
}

int HttpResponse::State::onSeek(void* p, curl_off_t offset, int origin) {
  auto* s = static_cast<State*>(p);
  if (s->once || offset != 0 || origin != SEEK_SET || !s->restartBody())
    return CURL_SEEKFUNC_CANTSEEK;
  return CURL_SEEKFUNC_OK;
}

size_t HttpResponse::State::onHeader(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<State*>(p);
  std::string_view line(data, size * n);
  s->headerBytes += static_cast<int64_t>(line.size());
  // A status line opens a new header block, so the headers of an interim answer such as 100
  // Continue do not mix with those of the final one.
  if (line.starts_with("HTTP/")) {
    s->headers.clear();
    s->headersDone = false;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(s->slot->easy, CURLINFO_RESPONSE_CODE, &code);
    // The blank line after a 1xx answer does not end the wait; the final answer is still to come.
    if (code >= 200) {
      s->status = code;
      s->headersDone = true;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    s->headers.emplace_back(asciiLower(trimSpace(line.substr(0, colon))),
                            std::string(trimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t HttpResponse::State::onWrite(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<State*>(p);
  if (s->sink) {
    const auto t0 = std::chrono::steady_clock::now();
    Status r = (*s->sink)(data, size * n);
    s->ownTime += std::chrono::steady_clock::now() - t0;
    if (!r) {
      s->sinkError = r.error();
      return 0;  // fewer bytes than given: libcurl ends the transfer
    }
    s->sunk += static_cast<int64_t>(size * n);
    return size * n;
  }
  // Tested before appending, so a block that arrives one byte short of the limit is still taken
  // whole and the buffer can pass kMaxBuffered by one block. On a pause libcurl keeps the refused
  // block and delivers it again later, so nothing may be stored here.
  if (s->buf.size() - s->bufOff >= kMaxBuffered) {
    s->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (s->bufOff > 0 && s->bufOff == s->buf.size()) {
    s->buf.clear();
    s->bufOff = 0;
  }
  // A reader that takes part of the buffer at a time leaves its read
  // prefix in place; dropped before the buffer would grow, so that the
  // buffer stays near kMaxBuffered (and small enough to be kept as the
  // slot's spare) instead of doubling past it, a fresh run of page faults
  // each time.
  if (s->bufOff > 0 && s->buf.size() + size * n > s->buf.capacity()) {
    s->buf.erase(0, s->bufOff);
    s->bufOff = 0;
  }
  s->buf.append(data, size * n);
  return size * n;
}

Error HttpResponse::State::transportError() const {
  // When a callback aborts, libcurl reports only a general read or write error, so the callback's
  // own error comes first.
  if (sinkError) return *sinkError;
  if (bodyError) return *bodyError;
  const char* text = errbuf[0] ? errbuf : curl_easy_strerror(result);
  return Error(fmt::format("{} \"{}\": {}", method, url, text));
}

void HttpResponse::State::fail(Error e) {
  if (!failure) failure = std::move(e);
  done = true;
}

int64_t HttpResponse::State::movedBytes() const {
  curl_off_t up = 0, down = 0;
  curl_easy_getinfo(slot->easy, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(slot->easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
  return static_cast<int64_t>(up) + static_cast<int64_t>(down) + headerBytes + sent;
}

bool HttpResponse::State::stalled() {
  if (stallTimeout.count() <= 0) return false;
  const auto now = std::chrono::steady_clock::now();
  const int64_t moved = movedBytes();
  // Taken and zeroed before any return, so callback time from this round is never subtracted from
  // a later one.
  const auto own = std::exchange(ownTime, {});
  if (paused || buf.size() - bufOff >= kMaxBuffered) {
    watching = true;
    lastMoved = moved;
    watched = {};
    lastStepAt = now;
    return false;
  }
  // Coming back from away, the wait starts now.
  if (watching)
    watched += std::max<std::chrono::steady_clock::duration>(now - lastStepAt - own, {});
  watching = true;
  lastStepAt = now;
  // With a floor of 65536, 40000 bytes leave the window open and 30000 more close it, at 70000,
  // and start the next. The floor is thus met by the sum over many rounds, not by one.
  if (moved - lastMoved >= stallFloor) {
    lastMoved = moved;
    watched = {};
    return false;
  }
  return watched > stallTimeout;
}

Error HttpResponse::State::stallError() const {
  if (stallFloor <= 1)
    return Error(
        fmt::format("{} \"{}\": no data moved either way for {}; the connection is "
                    "taken as broken",
                    method, url, durationText(stallTimeout)));
  return Error(
      fmt::format("{} \"{}\": fewer than {} bytes moved either way in {}; the "
                  "connection is taken as broken",
                  method, url, stallFloor, durationText(stallTimeout)));
}

void HttpResponse::State::step(bool mayWait) {
  if (done) return;
  if (st.stop_requested()) return fail(Error::cancelled());
  const size_t bufferedBefore = buf.size() - bufOff;
  const int64_t sunkBefore = sunk;
  const bool headersBefore = headersDone;
  int running = 0;
  curl_multi_perform(slot->multi, &running);
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(slot->multi, &left)) {
    if (m->msg == CURLMSG_DONE) {
      done = true;
      result = m->data.result;
      if (result != CURLE_OK) {
        // A stop can surface as a transport error, so it is reported as cancellation, unless the
        // sink failed: its error is kept.
        if (st.stop_requested() && !sinkError)
          failure = Error::cancelled();
        else
          failure = transportError();
      }
    }
  }
  if (done) return;
  if (st.stop_requested()) return fail(Error::cancelled());
  // Without a body onRead never marks the end of sending, so the header time-out starts once
  // libcurl reports that the connection is set up.
  if (!sendDone && body == nullptr && !stream) {
    curl_off_t pre = 0;
    curl_easy_getinfo(slot->easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
    if (pre > 0) markSendDone();
  }
  if (stalled()) return fail(stallError());
  if (sendDone && !headersDone && headerTimeout.count() > 0 &&
      std::chrono::steady_clock::now() - sendDoneAt > headerTimeout)
    return fail(Error(fmt::format("{} \"{}\": timeout awaiting response headers", method, url)));
  // Wait for the network only when this round moved nothing: after a
  // resumed pause, or while data streams in, the next round must come at
  // once or every buffer refill would cost a whole poll step.
  bool progressed = buf.size() - bufOff != bufferedBefore || sunk != sunkBefore ||
                    headersDone != headersBefore || paused;
  if (mayWait && !progressed)
    curl_multi_poll(slot->multi, nullptr, 0, static_cast<int>(kPollStep.count()), nullptr);
}

HttpResponse::HttpResponse(std::unique_ptr<State> s) : s_(std::move(s)) {}
HttpResponse::~HttpResponse() = default;

long HttpResponse::status() const {
  return s_->status;
}
const std::string& HttpResponse::url() const {
  return s_->url;
}

std::string HttpResponse::header(std::string_view name) const {
  std::string n = asciiLower(name);
  for (const auto& [k, v] : s_->headers)
    if (k == n) return v;
  return "";
}

bool HttpResponse::hasHeader(std::string_view name) const {
  std::string n = asciiLower(name);
  for (const auto& h : s_->headers)
    if (h.first == n) return true;
  return false;
}

// Buffered bytes are handed out before a failure is reported, so a broken transfer still yields
// what arrived. n must be above zero, since a result of 0 means the end of the body.
Result<size_t> HttpResponse::read(char* out, size_t n) {
  State& s = *s_;
  while (s.bufOff == s.buf.size()) {
    if (s.done) {
      if (s.failure) return err(*s.failure);
      return 0;
    }
    if (s.paused) {
      s.paused = false;
      curl_easy_pause(s.slot->easy, CURLPAUSE_CONT);  // may deliver data at once
      continue;
    }
    s.step(true);
  }
  size_t k = std::min(n, s.buf.size() - s.bufOff);
  s.watching = false;  // the reader goes off with its bytes; its next wait starts afresh
  std::memcpy(out, s.buf.data() + s.bufOff, k);
  s.bufOff += k;
  if (s.bufOff == s.buf.size()) {
    s.buf.clear();
    s.bufOff = 0;
  }
  return k;
}

Status HttpResponse::readEach(const ByteSink& sink) {
  State& s = *s_;
  // Bytes that came with the headers, or before a switch from read().
  if (s.bufOff < s.buf.size()) {
    const size_t k = s.buf.size() - s.bufOff;
    // Marked as taken before the sink runs, so a sink that fails is not given these bytes again by
    // a later call.
    s.bufOff = s.buf.size();
    if (Status r = sink(s.buf.data() + s.buf.size() - k, k); !r) return r;
  }
  s.buf.clear();
  s.bufOff = 0;
  s.sink = &sink;
  s.watching = false;
  if (s.paused && !s.done) {
    s.paused = false;
    curl_easy_pause(s.slot->easy, CURLPAUSE_CONT);  // may hand held data to the sink at once
  }
  while (!s.done) {
    // Resuming above can run the sink outside step(), so its error is looked for before another
    // round. fail() also ends the transfer, and a later read() returns the same error.
    if (s.sinkError) {
      s.fail(*s.sinkError);
      break;
    }
    s.step(true);
  }
  // The pointer refers to the caller's object and must not outlive this call.
  s.sink = nullptr;
  if (s.sinkError) return err(*s.sinkError);
  if (s.failure) return err(*s.failure);
  return {};
}

Result<std::string> HttpResponse::readAll(size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto r = read(buf, sizeof buf);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return out;
    // Checked before appending: a body of exactly limit bytes passes, and out never grows beyond
    // it.
    if (out.size() + *r > limit) return errf("answer longer than {} bytes", limit);
    out.append(buf, *r);
  }
}

// Going through read() also resumes a paused transfer, and reaching the end lets the connection be
// kept for another request.
Status HttpResponse::drain() {
  char buf[65536];
  for (;;) {
    auto r = read(buf, sizeof buf);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return {};
  }
}

}  // namespace qv
