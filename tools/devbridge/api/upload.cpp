// Upload routes: the streamed batch (zstd tar) and large files in parts.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "archive/tar_reader.h"
#include "archive/zstd_stream.h"
#include "bridge/api/headers.h"
#include "devbridge/api/handlers.h"
#include "devbridge/api/params.h"
#include "devbridge/store/box_folder.h"
#include "devbridge/store/paths.h"

namespace devbridge {

namespace {

namespace header = qv::api::header;

qv::StoredFile storedFile(const FileInfo& f) {
  return {f.path, f.size, f.sha256};
}

}  // namespace

void handleUploadBatch(Exchange& x) {
  AccountState& a = x.account();
  if (!canUpload(a.share())) {
    drainBody(x);
    return sendError(x, 403, "this bridge does not receive files");
  }
  const bool zstd = x.req.header(header::kContentEncoding) == qv::api::kZstdEncoding ||
                    x.req.header(header::kContentType) == qv::api::media::kZstd;
  Faults& faults = x.faults();
  Store& store = *x.state.store;

  // The body is decompressed and untarred as it arrives; any way out reads
  // the rest through before answering. A pending corrupt fault flips a byte
  // of the body as it is read. Files are sealed as they arrive and put in
  // place only once the whole stream has verified (the tar's end, the
  // frame's end and checksum): damage that only the frame's checksum shows
  // would otherwise leave a damaged file that a later plan, comparing sizes,
  // takes for the sender's.
  char* into = nullptr;
  size_t put = 0;
  const qv::ByteSink pass =
      faults.damageStream(x.route, [&](const char* d, size_t n) -> qv::Status {
        if (d != into + put) std::memcpy(into + put, d, n);
        put += n;
        return {};
      });
  // Temp files of sealed entries go when this does, unless installed.
  std::vector<std::pair<std::string, FileWriter::Sealed>> sealed;
  auto store1 = [&]() -> qv::Result<std::vector<FileInfo>> {
    // One opened box for the whole batch: each entry then costs a few short
    // lookups beneath it.
    auto opened = store.openBox(a.id(), Box::in);
    if (!opened) return std::unexpected(opened.error());
    BoxFolder& box = **opened;
    qv::ByteSource src = [&](char* b, size_t n) -> qv::Result<size_t> {
      auto got = x.body.read(b, n);
      if (!got || *got == 0) return got;
      into = b;
      put = 0;
      if (auto st = pass(b, *got); !st) return std::unexpected(st.error());
      return put;
    };
    qv::archive::ZstdDecoder dec(src);
    qv::archive::TarReader tar(zstd ? dec.asSource() : src);
    std::vector<FileInfo> stored;
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto h = tar.next();
      if (!h) return std::unexpected(httpError(400, "damaged batch: " + h.error().message()));
      if (!*h) break;
      const qv::archive::TarHeader& e = **h;
      if (e.type != qv::archive::TarType::regular)
        continue;  // data of other entries is skipped by next()
      if (auto st = checkPath(e.name); !st)
        return std::unexpected(httpError(400, st.error().message()));
      auto old = box.probe(e.name);
      if (!old) return std::unexpected(old.error());
      if (auto msg = a.overQuota(*old, e.size); !msg.empty())
        return std::unexpected(httpError(507, msg));
      auto w = box.create(e.name, true);
      if (!w) return std::unexpected(w.error());
      for (;;) {
        auto n = tar.read(buf.data(), buf.size());
        if (!n) return std::unexpected(httpError(400, "damaged batch: " + n.error().message()));
        if (*n == 0) break;
        if (auto st = (*w)->write(buf.data(), *n); !st) return std::unexpected(st.error());
      }
      auto s = (*w)->seal(e.mtime);
      if (!s) return std::unexpected(s.error());
      sealed.emplace_back(e.name, std::move(*s));
    }
    if (zstd) {
      // The frame's end and checksum come after the tar's end blocks.
      for (;;) {
        auto n = dec.read(buf.data(), buf.size());
        if (!n) return std::unexpected(httpError(400, "damaged batch: " + n.error().message()));
        if (*n == 0) break;
      }
    }
    for (auto& [name, s] : sealed) {
      // A file that fits as a new one fits as a replacement too (it frees
      // what it replaces): it is put in place as new unless something is
      // there. Otherwise, and when something is, what it replaces is looked
      // up again, since an earlier entry of this batch or another request
      // may have put a file there since the stream's check.
      std::optional<FileInfo> info;
      int64_t oldSize = -1;
      if (a.overQuota(-1, s.size).empty()) {
        auto put = box.installNew(name, s);
        if (!put) return std::unexpected(put.error());
        info = std::move(*put);
      }
      if (!info) {
        oldSize = box.sizeOf(name);
        if (auto msg = a.overQuota(oldSize, s.size); !msg.empty())
          return std::unexpected(httpError(507, msg));
        auto put = box.install(name, s);
        if (!put) return std::unexpected(put.error());
        info = std::move(*put);
      }
      a.countStored(oldSize, info->size);
      stored.push_back(std::move(*info));
    }
    return stored;
  };
  auto stored = store1();
  sealed.clear();
  drainBody(x);
  if (!stored) return sendFailure(x, stored.error());
  x.call->rec.files = static_cast<int64_t>(stored->size());

  const bool omit = !stored->empty() && faults.take(fault::kOmitFile, x.route);
  const bool wrong = !stored->empty() && faults.take(fault::kWrongDigest, x.route);
  const bool upper = faults.take(fault::kUpperDigest, x.route);
  if (omit) {
    stored->pop_back();
    faults.count(fault::kOmitFile, x.route);
  }
  qv::BatchResp ans;
  for (const FileInfo& f : *stored) ans.Files.push_back(storedFile(f));
  if (wrong && !ans.Files.empty()) {
    std::string& sha = ans.Files.front().Sha256;
    sha = qv::sha256Hex("not " + sha);
    faults.count(fault::kWrongDigest, x.route);
  }
  if (upper) {
    for (qv::StoredFile& f : ans.Files)
      std::transform(f.Sha256.begin(), f.Sha256.end(), f.Sha256.begin(),
                     [](unsigned char ch) { return std::toupper(ch); });
    faults.count(fault::kUpperDigest, x.route);
  }
  sendJson(x, 200, qv::encodeBatchResp(ans));
}

void handleUploadInit(Exchange& x) {
  AccountState& a = x.account();
  if (!canUpload(a.share())) return sendError(x, 403, "this bridge does not receive files");
  auto body = jsonBody(x.req);
  if (!body) return sendError(x, 400, body.error().message());
  const qv::InitReq req = qv::decodeInitReq(*body);
  if (auto st = checkPath(req.Path); !st) return sendError(x, 400, st.error().message());
  if (!qv::isLowerHexDigest(req.Sha256))
    return sendError(x, 400, "sha256 must be 64 lower-case hex digits");
  if (req.Size < 0) return sendError(x, 400, "size must be 0 or more");
  auto old = x.state.store->stat(a.id(), Box::in, req.Path, false);
  if (auto msg = a.overQuota(old ? old->size : -1, req.Size); !msg.empty())
    return sendError(x, 507, msg);
  auto ans =
      x.state.uploads->init(a.id(), req.Path, req.Size, req.Sha256, a.share().Limits.PartSize);
  if (!ans) return sendFailure(x, ans.error());
  x.call->rec.uploadId = ans->UploadID;
  sendJson(x, 200, qv::encodeInitResp(*ans));
}

void handleUploadPart(Exchange& x) {
  AccountState& a = x.account();
  const CallPtr& c = x.call;
  const http::Request& req = x.req;
  Uploads& uploads = *x.state.uploads;
  std::string id = req.matches[1];
  std::string num = req.matches[2];
  int64_t n = -1;
  std::from_chars(num.data(), num.data() + num.size(), n);
  c->rec.uploadId = id;
  c->rec.part = n;
  auto fail = [&](int status, const std::string& msg) {
    drainBody(x);
    sendError(x, status, msg);
  };
  if (!canUpload(a.share())) return fail(403, "this bridge does not receive files");
  auto u = uploads.load(a.id(), id);
  if (!u) return fail(404, fmt::format("no such upload: {}", id));
  if (u->completed) return fail(409, "the upload is already complete");
  if (n < 0 || n >= u->partsTotal)
    return fail(400, fmt::format("no part {} in an upload of {} parts", num, u->partsTotal));
  std::string want = req.header(header::kPartSha256);
  std::transform(want.begin(), want.end(), want.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  if (!qv::isLowerHexDigest(want)) return fail(400, "X-Part-Sha256 must carry the part's SHA-256");
  // A part damaged on the way: the bytes stop matching the digest they came with.
  const bool damaged = x.faults().take(fault::kWrongDigest, x.route);
  if (damaged) want = qv::sha256Hex("damaged " + want);
  int64_t expected = u->partLength(n);
  if (req.hasHeader(header::kContentLength) &&
      req.header(header::kContentLength) != std::to_string(expected)) {
    return fail(400, fmt::format("part {} has {} bytes, not {}", n, expected,
                                 req.header(header::kContentLength)));
  }
  auto w = uploads.openPart(a.id(), *u, n);
  if (!w) {
    drainBody(x);
    return sendFailure(x, w.error());
  }
  // The body is read straight into the writer's buffer: no copy of the
  // bytes of its own on the way to the file.
  qv::Status wst;
  bool ok = true;
  for (;;) {
    const std::span<char> space = (*w)->space();
    auto k = x.body.read(space.data(), space.size());
    if (!k) ok = false;
    if (!k || *k == 0) break;
    if ((*w)->received() + static_cast<int64_t>(*k) > expected)
      wst = qv::err("too long");
    else
      wst = (*w)->put(*k);
    if (!wst) break;
  }
  // What is left of a part refused on the way is read and dropped.
  if (ok && !wst) drainBody(x);
  c->rec.bytesIn = x.body.received();
  if (!ok) return sendError(x, 400, "the part's body broke off");
  if (!wst || (*w)->received() != expected)
    return sendError(x, 400, fmt::format("part {} must have {} bytes", n, expected));
  if (damaged) x.faults().count(fault::kWrongDigest, x.route);
  auto sha = (*w)->commit(want);
  if (!sha) return sendFailure(x, sha.error());
  sendJson(x, 200, qv::encodePartResp({n, expected, *sha}));
}

void handleUploadComplete(Exchange& x) {
  AccountState& a = x.account();
  if (!canUpload(a.share())) return sendError(x, 403, "this bridge does not receive files");
  Uploads& uploads = *x.state.uploads;
  std::string id = x.req.matches[1];
  x.call->rec.uploadId = id;
  auto u = uploads.load(a.id(), id);
  if (!u) return sendFailure(x, u.error());
  auto old = x.state.store->stat(a.id(), Box::in, u->path, false);
  int64_t oldSize = old ? old->size : -1;
  if (!u->completed) {
    if (auto msg = a.overQuota(oldSize, u->size); !msg.empty()) return sendError(x, 507, msg);
  }
  auto info = uploads.complete(a.id(), id);
  if (!info) return sendFailure(x, info.error());
  if (!u->completed) a.countStored(oldSize, info->size);
  sendJson(x, 200, qv::encodeStoredFile(storedFile(*info)));
}

}  // namespace devbridge
