// Upload routes: the streamed batch (zstd tar) and large files in parts.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "archive/tar_reader.h"
#include "archive/zstd_stream.h"
#include "devbridge/api/impl.h"
#include "devbridge/store/box_folder.h"
#include "devbridge/store/paths.h"

namespace devbridge {

void Server::Impl::uploadBatch(const CallPtr& c, const http::Request& req, http::Response& res,
                               http::Body& body) {
  AccountState& a = *c->acct;
  if (!a.acct.share.canUpload()) {
    drainBody(*c, body);
    return sendError(c, res, 403, "this bridge does not receive files");
  }
  bool zstd =
      req.header("Content-Encoding") == "zstd" || req.header("Content-Type") == "application/zstd";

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
      faults.damageStream(c->route, [&](const char* d, size_t n) -> qv::Status {
        if (d != into + put) std::memcpy(into + put, d, n);
        put += n;
        return {};
      });
  // Temp files of sealed entries go when this does, unless installed.
  std::vector<std::pair<std::string, FileWriter::Sealed>> sealed;
  auto store1 = [&]() -> qv::Result<std::vector<FileInfo>> {
    // One opened box for the whole batch: each entry then costs a few short
    // lookups beneath it.
    auto opened = store->openBox(a.id(), Box::in);
    if (!opened) return std::unexpected(opened.error());
    BoxFolder& box = **opened;
    qv::ByteSource src = [&](char* b, size_t n) -> qv::Result<size_t> {
      auto got = body.read(b, n);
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
      if (auto msg = overQuota(a, *old, e.size); !msg.empty())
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
      if (overQuota(a, -1, s.size).empty()) {
        auto put = box.installNew(name, s);
        if (!put) return std::unexpected(put.error());
        info = std::move(*put);
      }
      if (!info) {
        oldSize = box.sizeOf(name);
        if (auto msg = overQuota(a, oldSize, s.size); !msg.empty())
          return std::unexpected(httpError(507, msg));
        auto put = box.install(name, s);
        if (!put) return std::unexpected(put.error());
        info = std::move(*put);
      }
      countStored(a, oldSize, info->size);
      stored.push_back(std::move(*info));
    }
    return stored;
  };
  auto stored = store1();
  sealed.clear();
  drainBody(*c, body);
  if (!stored) return sendFailure(c, res, stored.error());
  c->rec.files = static_cast<int64_t>(stored->size());

  bool omit = !stored->empty() && faults.take(fault::kOmitFile, c->route);
  bool wrong = !stored->empty() && faults.take(fault::kWrongDigest, c->route);
  bool upper = faults.take(fault::kUpperDigest, c->route);
  if (omit) {
    stored->pop_back();
    faults.count(fault::kOmitFile, c->route);
  }
  qv::ojson files = qv::ojson::array();
  for (size_t i = 0; i < stored->size(); ++i) {
    const FileInfo& f = (*stored)[i];
    std::string sha = f.sha256;
    if (wrong && i == 0) {
      sha = qv::sha256Hex("not " + sha);
      faults.count(fault::kWrongDigest, c->route);
    }
    if (upper)
      std::transform(sha.begin(), sha.end(), sha.begin(),
                     [](unsigned char ch) { return std::toupper(ch); });
    qv::ojson j;
    j["path"] = f.path;
    j["size"] = f.size;
    j["sha256"] = sha;
    files.push_back(std::move(j));
  }
  if (upper) faults.count(fault::kUpperDigest, c->route);
  qv::ojson j;
  j["files"] = std::move(files);
  sendJson(c, res, 200, qv::dumpJson(j));
}

void Server::Impl::uploadInit(const CallPtr& c, const http::Request& req, http::Response& res) {
  AccountState& a = *c->acct;
  if (!a.acct.share.canUpload())
    return sendError(c, res, 403, "this bridge does not receive files");
  auto body = jsonBody(req);
  if (!body) return sendError(c, res, 400, body.error().message());
  std::string path, sha;
  int64_t size = -1;
  qv::readStr(*body, "path", path);
  qv::readStr(*body, "sha256", sha);
  qv::readInt(*body, "size", size);
  if (auto st = checkPath(path); !st) return sendError(c, res, 400, st.error().message());
  if (!qv::isLowerHexDigest(sha))
    return sendError(c, res, 400, "sha256 must be 64 lower-case hex digits");
  if (size < 0) return sendError(c, res, 400, "size must be 0 or more");
  auto old = store->stat(a.id(), Box::in, path, false);
  if (auto msg = overQuota(a, old ? old->size : -1, size); !msg.empty())
    return sendError(c, res, 507, msg);
  auto ans = uploads->init(a.id(), path, size, sha, a.acct.share.limits.partSize);
  if (!ans) return sendFailure(c, res, ans.error());
  qv::ojson j;
  j["already"] = ans->already;
  if (!ans->already) {
    j["upload_id"] = ans->upload.id;
    j["part_size"] = ans->upload.partSize;
    j["parts_total"] = ans->upload.partsTotal;
    j["parts_done"] = ans->partsDone;
    c->rec.uploadId = ans->upload.id;
  }
  sendJson(c, res, 200, qv::dumpJson(j));
}

void Server::Impl::uploadPart(const CallPtr& c, const http::Request& req, http::Response& res,
                              http::Body& body) {
  AccountState& a = *c->acct;
  std::string id = req.matches[1];
  std::string num = req.matches[2];
  int64_t n = -1;
  std::from_chars(num.data(), num.data() + num.size(), n);
  c->rec.uploadId = id;
  c->rec.part = n;
  auto fail = [&](int status, const std::string& msg) {
    drainBody(*c, body);
    sendError(c, res, status, msg);
  };
  if (!a.acct.share.canUpload()) return fail(403, "this bridge does not receive files");
  auto u = uploads->load(a.id(), id);
  if (!u) return fail(404, fmt::format("no such upload: {}", id));
  if (u->completed) return fail(409, "the upload is already complete");
  if (n < 0 || n >= u->partsTotal)
    return fail(400, fmt::format("no part {} in an upload of {} parts", num, u->partsTotal));
  std::string want = req.header("X-Part-Sha256");
  std::transform(want.begin(), want.end(), want.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  if (!qv::isLowerHexDigest(want)) return fail(400, "X-Part-Sha256 must carry the part's SHA-256");
  // A part damaged on the way: the bytes stop matching the digest they came with.
  const bool damaged = faults.take(fault::kWrongDigest, c->route);
  if (damaged) want = qv::sha256Hex("damaged " + want);
  int64_t expected = u->partLength(n);
  if (req.hasHeader("Content-Length") && req.header("Content-Length") != std::to_string(expected)) {
    return fail(400, fmt::format("part {} has {} bytes, not {}", n, expected,
                                 req.header("Content-Length")));
  }
  auto w = store->createTemp(a.id());
  if (!w) return fail(500, w.error().message());
  // Read straight into one large buffer: a part's bytes are written and
  // hashed in pieces of up to a megabyte.
  std::vector<char> buf(1 << 20);
  qv::Status wst;
  bool ok = true;
  for (;;) {
    auto k = body.read(buf.data(), buf.size());
    if (!k) {
      ok = false;
      break;
    }
    if (*k == 0) break;
    if (wst && (*w)->written() + static_cast<int64_t>(*k) <= expected)
      wst = (*w)->write(buf.data(), *k);
    else if (wst)
      wst = qv::err("too long");
  }
  c->rec.bytesIn = body.received();
  if (!ok) return sendError(c, res, 400, "the part's body broke off");
  if (!wst || (*w)->written() != expected) {
    (*w)->abort();
    return sendError(c, res, 400, fmt::format("part {} must have {} bytes", n, expected));
  }
  if (damaged) faults.count(fault::kWrongDigest, c->route);
  auto sha = (*w)->commitTo(uploads->partFile(a.id(), id, n), want);
  if (!sha) return sendFailure(c, res, sha.error());
  qv::ojson j;
  j["part"] = n;
  j["size"] = expected;
  j["sha256"] = *sha;
  sendJson(c, res, 200, qv::dumpJson(j));
}

void Server::Impl::uploadComplete(const CallPtr& c, const http::Request& req, http::Response& res) {
  AccountState& a = *c->acct;
  if (!a.acct.share.canUpload())
    return sendError(c, res, 403, "this bridge does not receive files");
  std::string id = req.matches[1];
  c->rec.uploadId = id;
  auto u = uploads->load(a.id(), id);
  if (!u) return sendFailure(c, res, u.error());
  auto old = store->stat(a.id(), Box::in, u->path, false);
  int64_t oldSize = old ? old->size : -1;
  if (!u->completed) {
    if (auto msg = overQuota(a, oldSize, u->size); !msg.empty()) return sendError(c, res, 507, msg);
  }
  auto info = uploads->complete(a.id(), id);
  if (!info) return sendFailure(c, res, info.error());
  if (!u->completed) countStored(a, oldSize, info->size);
  qv::ojson j;
  j["path"] = info->path;
  j["size"] = info->size;
  j["sha256"] = info->sha256;
  sendJson(c, res, 200, qv::dumpJson(j));
}

}  // namespace devbridge
