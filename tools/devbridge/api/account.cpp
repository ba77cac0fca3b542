// Account routes: the share record, the upload plan, done reports, and the
// client version with its builds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "bridge/api/records.h"
#include "build_info.h"
#include "core/textutil.h"
#include "devbridge/api/impl.h"
#include "devbridge/store/box_folder.h"
#include "devbridge/store/paths.h"

namespace devbridge {

qv::Result<qv::json> jsonBody(const http::Request& req) {
  auto j = qv::parseJsonPrefix(req.body);
  if (!j) return qv::errf("the body is not JSON: {}", j.error().message());
  if (!j->is_object()) return qv::err("the body is not a JSON object");
  return j;
}

// Records go out through the client's own encoders, so both sides of the
// wire agree on one format.
qv::ojson entryJson(const ListEntry& e) {
  return qv::encodeEntry(
      qv::Entry{e.name, e.path, e.dir, e.size, qv::formatRfc3339(e.mtime), e.sha256});
}

void Server::Impl::share(const CallPtr& c, const http::Request&, http::Response& res) {
  AccountState& a = *c->acct;
  const ShareInfo& sh = a.acct.share;
  qv::Share s;
  s.ID = sh.id;
  s.Name = sh.name;
  s.Partner = sh.partner;
  s.Direction = sh.direction;
  s.Message = sh.message;
  s.Status = sh.status;
  s.ExpiresAt = sh.expiresAt;
  s.QuotaBytes = sh.quotaBytes;
  s.MaxFiles = sh.maxFiles;
  s.MaxDownloadBytes = sh.maxDownloadBytes;
  {
    std::lock_guard lock(a.mu);
    s.UsedBytes = a.usedBytes;
    s.Files = a.files;
    s.DownloadedBytes = a.downloadedBytes;
  }
  s.CanUpload = sh.canUpload();
  s.CanDownload = sh.canDownload();
  s.Limits = wireLimits(sh.limits);
  qv::ojson cred;
  cred["id"] = "cred-" + sh.id;
  cred["label"] = a.acct.label;
  qv::ojson j;
  j["share"] = qv::encodeShare(s);
  j["credential"] = std::move(cred);
  sendJson(c, res, 200, qv::dumpJson(j));
}

void Server::Impl::plan(const CallPtr& c, const http::Request& req, http::Response& res) {
  AccountState& a = *c->acct;
  if (!a.acct.share.canUpload())
    return sendError(c, res, 403, "this bridge does not receive files");
  auto body = jsonBody(req);
  if (!body) return sendError(c, res, 400, body.error().message());
  auto files = body->find("files");
  if (files == body->end() || !files->is_array())
    return sendError(c, res, 400, "\"files\" must be an array");
  qv::ojson have = qv::ojson::array(), missing = qv::ojson::array(), resumable = qv::ojson::array();
  std::set<std::string> seen;
  // The in box opened once for all paths (none yet: nothing is held); the
  // open uploads read once, at the first path the box lacks.
  std::shared_ptr<BoxFolder> inBox = store->openBox(a.id(), Box::in).value_or(nullptr);
  std::optional<std::map<std::string, std::vector<UploadState>>> open;
  for (const auto& f : *files) {
    if (!f.is_object()) return sendError(c, res, 400, "each file must be an object");
    std::string path, sha;
    int64_t size = -1;
    qv::readStr(f, "path", path);
    qv::readStr(f, "sha256", sha);
    qv::readInt(f, "size", size);
    if (auto st = checkPath(path); !st) return sendError(c, res, 400, st.error().message());
    if (!seen.insert(path).second) continue;  // each path answered once
    // The digest is looked at (and computed when no record holds it) only
    // when the size already matches.
    if (size >= 0 && inBox && inBox->sizeOf(path) == size) {
      bool same = sha.empty();
      if (!same) {
        auto held = inBox->stat(path, true);
        same = held && held->size == size && held->sha256 == sha;
      }
      if (same) {
        have.push_back(path);
        continue;
      }
    }
    qv::ojson m;
    m["path"] = path;
    m["size"] = size;
    missing.push_back(std::move(m));
    if (!open) open = uploads->openByPath(a.id());
    auto ups = open->find(path);
    if (ups == open->end()) continue;
    for (const auto& u : ups->second) {
      if (u.size != size || (!sha.empty() && u.sha256 != sha)) continue;
      qv::ojson r;
      r["path"] = path;
      r["upload_id"] = u.id;
      r["parts_done"] = uploads->partsDone(a.id(), u);
      resumable.push_back(std::move(r));
    }
  }
  qv::ojson j;
  j["have"] = std::move(have);
  j["missing"] = std::move(missing);
  j["resumable"] = std::move(resumable);
  j["limits"] = limitsJson(a.acct.share.limits);
  sendJson(c, res, 200, qv::dumpJson(j));
}

void Server::Impl::doneReport(const CallPtr& c, const http::Request& req, http::Response& res) {
  DoneReport d;
  d.route = c->route;
  d.account = c->acct->id();
  d.body = req.body;
  if (auto j = qv::parseJsonPrefix(req.body); j && j->is_object()) {
    qv::readInt(*j, "bytes", d.bytes);
    qv::readInt(*j, "files", d.files);
  }
  {
    std::lock_guard lock(doneMu);
    done.push_back(std::move(d));
  }
  sendJson(c, res, 200, R"({"ok":true})");
}

void Server::Impl::cli(const CallPtr& c, const http::Request&, http::Response& res) {
  std::string version = opts.cliVersion;
  if (version.empty() && !opts.buildsDir.empty()) {
    std::ifstream in(opts.buildsDir / "version");
    std::string v;
    if (in >> v) version = v;
  }
  if (version.empty()) version = qv::kVersion;
  qv::ojson j;
  j["version"] = version;
  j["base"] = opts.buildsBase.empty() ? url() + "/builds/" : opts.buildsBase;
  sendJson(c, res, 200, qv::dumpJson(j));
}

void Server::Impl::build(const CallPtr& c, const http::Request& req, http::Response& res) {
  std::string name = req.matches.size() > 1 ? req.matches[1] : "";
  if (opts.buildsDir.empty() || !checkPath(name) || name.find('/') != std::string::npos) {
    return sendError(c, res, 404, "no such build");
  }
  std::filesystem::path p = opts.buildsDir / name;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  struct ::stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return sendError(c, res, 404, "no such build");
  }
  sendFile(c, res, 200, fd, 0, st.st_size, "application/octet-stream");
}

}  // namespace devbridge
