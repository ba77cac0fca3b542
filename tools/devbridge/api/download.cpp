// Download routes: the streamed batch (zstd tar produced while it is sent)
// and ranged file downloads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "archive/tar_writer.h"
#include "archive/zstd_stream.h"
#include "bridge/api/headers.h"
#include "devbridge/api/handlers.h"
#include "devbridge/api/params.h"
#include "devbridge/store/paths.h"

namespace devbridge {

namespace {

// Both ends count, so the length is last - first + 1 and 0-0 is one byte; an empty range cannot be
// expressed, which is why a file of size 0 never yields one.
struct ByteRange {
  int64_t first = 0;
  int64_t last = 0;  // inclusive
};

// One range of a "bytes=" header against a file of `size` bytes. nullopt:
// no usable single range (serve the whole file); error: unsatisfiable.
qv::Result<std::optional<ByteRange>> parseRange(const std::string& h, int64_t size) {
  if (h.rfind("bytes=", 0) != 0 || h.find(',') != std::string::npos)
    return std::optional<ByteRange>{};
  std::string_view v(h);
  v.remove_prefix(6);
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return std::optional<ByteRange>{};
  auto num = [](std::string_view s, int64_t& out) {
    // from_chars stops at the first character it cannot use, so the end check is what refuses
    // "12x"; overflow shows in ec.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
  };
  std::string_view a = v.substr(0, dash), b = v.substr(dash + 1);
  ByteRange r;
  if (a.empty()) {  // suffix: the last n bytes
    int64_t n = 0;
    if (!num(b, n)) return std::optional<ByteRange>{};
    // With 1000 bytes, "-200" gives 800-999 and "-5000" is clamped to 0-999. Zero bytes asked for,
    // or an empty file, leaves no byte to name.
    if (n == 0 || size == 0) return qv::err("unsatisfiable range");
    r.first = std::max<int64_t>(0, size - n);
    r.last = size - 1;
    return std::optional<ByteRange>(r);
  }
  if (!num(a, r.first)) return std::optional<ByteRange>{};
  if (b.empty()) {
    r.last = size - 1;
  } else if (!num(b, r.last) || r.last < r.first) {
    return std::optional<ByteRange>{};
  }
  // Tested before the clamp below: with 1000 bytes, "1000-" is refused, while "900-5000" becomes
  // 900-999.
  if (r.first >= size) return qv::err("unsatisfiable range");
  r.last = std::min(r.last, size - 1);
  return std::optional<ByteRange>(r);
}

namespace header = qv::api::header;

}  // namespace

// Checks the request while a status can still be chosen, then hands sendStream a producer that
// feeds the files one by one through TarWriter, the optional encoder and the fault sink.
void handleDownloadBatch(Exchange& x) {
  AccountState& a = x.account();
  auto box = boxParam(x.req);
  if (!box) return sendError(x, 400, "box must be \"in\" or \"out\"");
  if (*box == Box::out && !canDownload(a.share()))
    return sendError(x, 403, "this bridge has nothing to download");
  auto body = jsonBody(x.req);
  if (!body) return sendError(x, 400, body.error().message());
  auto req = qv::decodeDownloadBatchReq(*body);
  if (!req) return sendError(x, 400, req.error().message());
  const bool zstd = req->Zstd;
  Store& store = *x.state.store;
  Faults& faults = x.faults();

  // Every path is checked before the first byte goes out: once the stream
  // runs, a failure can only cut it off.
  std::vector<std::string> list;
  std::set<std::string> seen;
  for (std::string& path : req->Paths) {
    if (auto st = checkPath(path); !st) return sendError(x, 400, st.error().message());
    if (auto loc = store.locate(a.id(), *box, path); !loc) return sendFailure(x, loc.error());
    // insert copies the path, so it can still be moved afterwards. Repeats are dropped and
    // first-seen order stays: a, b, a is sent as a, b.
    if (seen.insert(path).second) list.push_back(std::move(path));
  }
  // Taken here but counted in the producer, once the fault has shown in the stream. The empty-list
  // test keeps pop_back valid and leaves the fault unspent when there is no file.
  bool omit = !list.empty() && faults.take(fault::kOmitFile, x.route);
  bool wrong = !list.empty() && faults.take(fault::kWrongDigest, x.route);
  if (omit) list.pop_back();
  x.call->rec.files = static_cast<int64_t>(list.size());
  const Route route = x.route;
  std::string account = a.id();
  Box b = *box;
  AccountState* acct = &a;

  // The producer captures values, plus references and a pointer to objects that State holds, and
  // not x, which is a local of endpointHandler.
  sendStream(x, 200, zstd ? qv::api::media::kZstd : qv::api::media::kTar,
             [&store, &faults, list, omit, wrong, zstd, route, account, b,
              acct](const qv::ByteSink& raw) -> qv::Status {
               const qv::ByteSink out = faults.damageStream(route, raw);
               std::optional<qv::archive::ZstdEncoder> enc;
               if (zstd) enc.emplace(out, qv::archive::ZstdSettings{.level = 1, .workers = 0});
               // Declared after enc because its sink leads there; locals are destroyed in reverse
               // order, so the encoder outlives the writer.
               qv::archive::TarWriter tar(zstd ? enc->asSink() : out);
               std::vector<char> buf(256 * 1024);
               for (size_t i = 0; i < list.size(); ++i) {
                 auto loc = store.locate(account, b, list[i]);
                 if (!loc) return std::unexpected(loc.error());
                 int fd = ::open(loc->c_str(), O_RDONLY | O_CLOEXEC);
                 struct ::stat st {};
                 if (fd < 0 || ::fstat(fd, &st) != 0) {
                   if (fd >= 0) ::close(fd);
                   return qv::errf("cannot open {}", list[i]);
                 }
                 auto closeFd = [fd] { ::close(fd); };
                 // The header commits to the size from fstat, so the loop must supply exactly that
                 // many bytes: growth after this point is not sent, and an early end of file fails
                 // the stream.
                 if (auto s = tar.begin({list[i], st.st_size, st.st_mtim.tv_sec}); !s) {
                   closeFd();
                   return s;
                 }
                 int64_t left = st.st_size;
                 bool first = true;
                 while (left > 0) {
                   ssize_t r = ::read(fd, buf.data(),
                                      static_cast<size_t>(std::min<int64_t>(left, buf.size())));
                   if (r <= 0) {
                     closeFd();
                     return qv::errf("reading {} failed", list[i]);
                   }
                   if (wrong && i == 0 && first) {
                     // Flips one bit and keeps the length, so the archive stays well formed while
                     // the first file's content no longer matches its digest: 'a' (0x61) becomes
                     // 'A' (0x41).
                     buf[0] = static_cast<char>(buf[0] ^ 0x20);
                     faults.count(fault::kWrongDigest, route);
                   }
                   first = false;
                   if (auto s = tar.write(buf.data(), static_cast<size_t>(r)); !s) {
                     closeFd();
                     return s;
                   }
                   left -= r;
                   acct->countDownloaded(r);
                 }
                 closeFd();
               }
               // Closing the tar still writes through the encoder, so finish must come after it.
               if (auto s = tar.close(); !s) return s;
               if (enc) {
                 if (auto s = enc->finish(); !s) return s;
               }
               if (omit) faults.count(fault::kOmitFile, route);
               return {};
             });
}

void handleDownload(Exchange& x) {
  AccountState& a = x.account();
  auto box = boxParam(x.req);
  if (!box) return sendError(x, 400, "box must be \"in\" or \"out\"");
  if (*box == Box::out && !canDownload(a.share()))
    return sendError(x, 403, "this bridge has nothing to download");
  std::string path = x.req.param("path");
  if (auto st = checkPath(path); !st) return sendError(x, 400, st.error().message());
  auto loc = x.state.store->locate(a.id(), *box, path);
  if (!loc) return sendFailure(x, loc.error());
  int fd = ::open(loc->c_str(), O_RDONLY | O_CLOEXEC);
  struct ::stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return sendError(x, 404, fmt::format("no such file: {}", path));
  }
  int64_t size = st.st_size;
  std::string rangeHeader = x.req.header(header::kRange);
  auto range = parseRange(rangeHeader, size);
  // Three outcomes: an error is answered with 416 and the real size, an empty optional with the
  // whole file and 200, a value with 206. sendFile takes over fd, so the paths that never reach it
  // close it themselves.
  if (!range) {
    ::close(fd);
    x.res.setHeader(header::kContentRange, fmt::format("bytes */{}", size));
    return sendError(x, 416,
                     fmt::format("range {} is outside the file ({} bytes)", rangeHeader, size));
  }
  Faults& faults = x.faults();
  // The fault is taken only when there is a usable range to ignore, so plain downloads do not
  // spend it.
  if (*range && faults.take(fault::kNoRange, x.route)) {
    faults.count(fault::kNoRange, x.route);
    *range = std::nullopt;
  }
  if (!*range) return sendFile(x, 200, fd, 0, size, qv::api::media::kOctetStream);
  const ByteRange& r = **range;
  x.res.setHeader(header::kContentRange, fmt::format("bytes {}-{}/{}", r.first, r.last, size));
  int64_t from = r.first;
  fd = faults.damageRange(x.route, fd, from, r.last - r.first + 1);
  sendFile(x, 206, fd, from, r.last - r.first + 1, qv::api::media::kOctetStream);
}

}  // namespace devbridge
