// Download routes: manifest and listings, the streamed batch (zstd tar
// produced while it is sent) and ranged file downloads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "archive/tar_writer.h"
#include "archive/zstd_stream.h"
#include "devbridge/api/impl.h"
#include "devbridge/store/paths.h"

namespace devbridge {

namespace {

// box query value; "out" when absent.
std::optional<Box> boxParam(const http::Request& req) {
  if (!req.hasParam("box")) return Box::out;
  return parseBox(req.param("box"));
}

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
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
  };
  std::string_view a = v.substr(0, dash), b = v.substr(dash + 1);
  ByteRange r;
  if (a.empty()) {  // suffix: the last n bytes
    int64_t n = 0;
    if (!num(b, n)) return std::optional<ByteRange>{};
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
  if (r.first >= size) return qv::err("unsatisfiable range");
  r.last = std::min(r.last, size - 1);
  return std::optional<ByteRange>(r);
}

}  // namespace

void Server::Impl::manifest(const CallPtr& c, const http::Request& req, http::Response& res) {
  AccountState& a = *c->acct;
  auto box = boxParam(req);
  if (!box) return sendError(c, res, 400, "box must be \"in\" or \"out\"");
  auto folder = folderParam(req.param("path"));
  if (!folder) return sendError(c, res, 400, folder.error().message());
  auto list = store->manifest(a.id(), *box, *folder);
  if (!list) return sendFailure(c, res, list.error());
  qv::ojson files = qv::ojson::array();
  for (const auto& e : *list) files.push_back(entryJson(e));
  if (faults.take(fault::kHostileManifest, c->route)) {
    // The only way such names ever leave this server.
    for (const auto& name : hostileNames()) {
      ListEntry e{name,
                  name,
                  false,
                  5,
                  qv::SysTime(std::chrono::seconds(1700000000)),
                  qv::sha256Hex("evil\n")};
      files.push_back(entryJson(e));
    }
    faults.count(fault::kHostileManifest, c->route);
  }
  qv::ojson j;
  j["files"] = std::move(files);
  sendJson(c, res, 200, qv::dumpJson(j));
}

void Server::Impl::listing(const CallPtr& c, const http::Request& req, http::Response& res,
                           Box box) {
  AccountState& a = *c->acct;
  if (req.hasParam("box")) {
    auto b = boxParam(req);
    if (!b) return sendError(c, res, 400, "box must be \"in\" or \"out\"");
    box = *b;
  }
  auto folder = folderParam(req.param("path"));
  if (!folder) return sendError(c, res, 400, folder.error().message());
  auto list = store->listFolder(a.id(), box, *folder);
  if (!list) return sendFailure(c, res, list.error());
  qv::ojson entries = qv::ojson::array();
  for (const auto& e : *list) entries.push_back(entryJson(e));
  qv::ojson j;
  j["entries"] = std::move(entries);
  sendJson(c, res, 200, qv::dumpJson(j));
}

void Server::Impl::downloadBatch(const CallPtr& c, const http::Request& req, http::Response& res) {
  AccountState& a = *c->acct;
  auto box = boxParam(req);
  if (!box) return sendError(c, res, 400, "box must be \"in\" or \"out\"");
  if (*box == Box::out && !a.acct.share.canDownload())
    return sendError(c, res, 403, "this bridge has nothing to download");
  auto body = jsonBody(req);
  if (!body) return sendError(c, res, 400, body.error().message());
  auto paths = body->find("paths");
  if (paths == body->end() || !paths->is_array())
    return sendError(c, res, 400, "\"paths\" must be an array");
  bool zstd = true;
  qv::readBool(*body, "zstd", zstd);

  // Every path is checked before the first byte goes out: once the stream
  // runs, a failure can only cut it off.
  std::vector<std::string> list;
  std::set<std::string> seen;
  for (const auto& p : *paths) {
    if (!p.is_string()) return sendError(c, res, 400, "each path must be a string");
    std::string path = p.get<std::string>();
    if (auto st = checkPath(path); !st) return sendError(c, res, 400, st.error().message());
    if (auto loc = store->locate(a.id(), *box, path); !loc) return sendFailure(c, res, loc.error());
    if (seen.insert(path).second) list.push_back(path);
  }
  bool omit = !list.empty() && faults.take(fault::kOmitFile, c->route);
  bool wrong = !list.empty() && faults.take(fault::kWrongDigest, c->route);
  if (omit) list.pop_back();
  c->rec.files = static_cast<int64_t>(list.size());
  const Route route = c->route;
  std::string account = a.id();
  Box b = *box;
  AccountState* acct = &a;

  sendStream(c, res, 200, zstd ? "application/zstd" : "application/x-tar",
             [this, list, omit, wrong, zstd, route, account, b,
              acct](const qv::ByteSink& raw) -> qv::Status {
               const qv::ByteSink out = faults.damageStream(route, raw);
               std::optional<qv::archive::ZstdEncoder> enc;
               if (zstd) enc.emplace(out, qv::archive::ZstdSettings{.level = 1, .workers = 0});
               qv::archive::TarWriter tar(zstd ? enc->asSink() : out);
               std::vector<char> buf(256 * 1024);
               for (size_t i = 0; i < list.size(); ++i) {
                 auto loc = store->locate(account, b, list[i]);
                 if (!loc) return std::unexpected(loc.error());
                 int fd = ::open(loc->c_str(), O_RDONLY | O_CLOEXEC);
                 struct ::stat st {};
                 if (fd < 0 || ::fstat(fd, &st) != 0) {
                   if (fd >= 0) ::close(fd);
                   return qv::errf("cannot open {}", list[i]);
                 }
                 auto closeFd = [fd] { ::close(fd); };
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
                     buf[0] = static_cast<char>(buf[0] ^ 0x20);
                     faults.count(fault::kWrongDigest, route);
                   }
                   first = false;
                   if (auto s = tar.write(buf.data(), static_cast<size_t>(r)); !s) {
                     closeFd();
                     return s;
                   }
                   left -= r;
                   std::lock_guard lock(acct->mu);
                   acct->downloadedBytes += r;
                 }
                 closeFd();
               }
               if (auto s = tar.close(); !s) return s;
               if (enc) {
                 if (auto s = enc->finish(); !s) return s;
               }
               if (omit) faults.count(fault::kOmitFile, route);
               return {};
             });
}

void Server::Impl::download(const CallPtr& c, const http::Request& req, http::Response& res) {
  AccountState& a = *c->acct;
  auto box = boxParam(req);
  if (!box) return sendError(c, res, 400, "box must be \"in\" or \"out\"");
  if (*box == Box::out && !a.acct.share.canDownload())
    return sendError(c, res, 403, "this bridge has nothing to download");
  std::string path = req.param("path");
  if (auto st = checkPath(path); !st) return sendError(c, res, 400, st.error().message());
  auto loc = store->locate(a.id(), *box, path);
  if (!loc) return sendFailure(c, res, loc.error());
  int fd = ::open(loc->c_str(), O_RDONLY | O_CLOEXEC);
  struct ::stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return sendError(c, res, 404, fmt::format("no such file: {}", path));
  }
  int64_t size = st.st_size;
  std::string rangeHeader = req.header("Range");
  auto range = parseRange(rangeHeader, size);
  if (!range) {
    ::close(fd);
    res.setHeader("Content-Range", fmt::format("bytes */{}", size));
    return sendError(c, res, 416,
                     fmt::format("range {} is outside the file ({} bytes)", rangeHeader, size));
  }
  if (*range && faults.take(fault::kNoRange, c->route)) {
    faults.count(fault::kNoRange, c->route);
    *range = std::nullopt;
  }
  if (!*range) return sendFile(c, res, 200, fd, 0, size, "application/octet-stream");
  const ByteRange& r = **range;
  res.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", r.first, r.last, size));
  int64_t from = r.first;
  fd = faults.damageRange(c->route, fd, from, r.last - r.first + 1);
  sendFile(c, res, 206, fd, from, r.last - r.first + 1, "application/octet-stream");
}

}  // namespace devbridge
