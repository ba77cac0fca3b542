#include "devbridge/store/uploads.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "core/jsonutil.h"

namespace devbridge {

namespace {

std::string newId() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return fmt::format("up_{:016x}{:08x}", rng(), static_cast<uint32_t>(rng()));
}

bool plainId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Removes dir and everything beneath it (links themselves, never what they
// name); what cannot be removed stays.
void removeTree(qv::FileSystem& fs, const std::string& dir) {
  if (auto entries = fs.list(dir)) {
    for (const qv::DirEntry& e : *entries) {
      const std::string p = dir + "/" + e.name;
      if (e.type == qv::FileType::folder)
        removeTree(fs, p);
      else
        (void)fs.remove(p);
    }
  }
  (void)fs.removeFolder(dir);
}

}  // namespace

fs::path Uploads::dir(const std::string& account, const std::string& id) const {
  return store_.uploadsDir(account) / id;
}

fs::path Uploads::partFile(const std::string& account, const std::string& id, int64_t n) const {
  return dir(account, id) / fmt::format("part-{}", n);
}

qv::Status Uploads::save(const std::string& account, const UploadState& u) {
  qv::ojson j;
  j["id"] = u.id;
  j["path"] = u.path;
  j["size"] = u.size;
  j["sha256"] = u.sha256;
  j["part_size"] = u.partSize;
  j["parts_total"] = u.partsTotal;
  j["completed"] = u.completed;
  return store_.writeSmallFile(dir(account, u.id) / "state.json", qv::dumpJson(j));
}

qv::Result<UploadState> Uploads::load(const std::string& account, const std::string& id) {
  if (!plainId(id)) return std::unexpected(httpError(404, "no such upload"));
  auto text = store_.readSmallFile(dir(account, id) / "state.json");
  if (!text) return std::unexpected(httpError(404, fmt::format("no such upload: {}", id)));
  auto j = qv::parseJsonPrefix(*text);
  if (!j || !j->is_object())
    return std::unexpected(qv::Error(fmt::format("upload {}: damaged state", id)));
  UploadState u;
  qv::readStr(*j, "id", u.id);
  qv::readStr(*j, "path", u.path);
  qv::readInt(*j, "size", u.size);
  qv::readStr(*j, "sha256", u.sha256);
  qv::readInt(*j, "part_size", u.partSize);
  qv::readInt(*j, "parts_total", u.partsTotal);
  qv::readBool(*j, "completed", u.completed);
  if (u.id != id || u.partSize <= 0)
    return std::unexpected(qv::Error(fmt::format("upload {}: damaged state", id)));
  return u;
}

std::vector<UploadState> Uploads::all(const std::string& account) {
  std::vector<UploadState> out;
  auto entries = store_.fs().list(store_.uploadsDir(account).string());
  if (!entries) return out;
  for (const qv::DirEntry& e : *entries) {
    auto u = load(account, e.name);
    if (u) out.push_back(std::move(*u));
  }
  return out;
}

std::vector<int64_t> Uploads::partsDone(const std::string& account, const UploadState& u) {
  std::vector<int64_t> out;
  for (int64_t n = 0; n < u.partsTotal; ++n) {
    if (store_.fs().statFollow(partFile(account, u.id, n).string())) out.push_back(n);
  }
  return out;
}

std::vector<UploadState> Uploads::openFor(const std::string& account, const std::string& path) {
  std::lock_guard lock(mu_);
  std::vector<UploadState> out;
  for (auto& u : all(account)) {
    if (!u.completed && u.path == path) out.push_back(std::move(u));
  }
  return out;
}

std::map<std::string, std::vector<UploadState>> Uploads::openByPath(const std::string& account) {
  std::lock_guard lock(mu_);
  std::map<std::string, std::vector<UploadState>> out;
  for (auto& u : all(account)) {
    if (!u.completed) out[u.path].push_back(std::move(u));
  }
  return out;
}

qv::Result<qv::InitResp> Uploads::init(const std::string& account, const std::string& path,
                                       int64_t size, const std::string& sha256, int64_t partSize) {
  auto held = store_.stat(account, Box::in, path, true);
  if (held && held->size == size && held->sha256 == sha256) {
    qv::InitResp already;
    already.Already = true;
    return already;
  }
  auto layout = [](const UploadState& u, std::vector<int64_t> done) {
    qv::InitResp r;
    r.UploadID = u.id;
    r.PartSize = u.partSize;
    r.Total = u.partsTotal;
    r.PartsDone = std::move(done);
    return r;
  };
  std::lock_guard lock(mu_);
  for (auto& u : all(account)) {
    if (!u.completed && u.path == path && u.size == size && u.sha256 == sha256)
      return layout(u, partsDone(account, u));
  }
  UploadState u;
  u.id = newId();
  u.path = path;
  u.size = size;
  u.sha256 = sha256;
  u.partSize = partSize;
  u.partsTotal = (size + partSize - 1) / partSize;
  if (auto st = store_.fs().makeFolders(dir(account, u.id).string()); !st)
    return std::unexpected(qv::Error(fmt::format("creating upload: {}", reasonOf(st.error()))));
  if (auto st = save(account, u); !st) return std::unexpected(st.error());
  return layout(u, {});
}

qv::Result<FileInfo> Uploads::complete(const std::string& account, const std::string& id) {
  std::lock_guard lock(mu_);
  auto u = load(account, id);
  if (!u) return std::unexpected(u.error());
  if (u->completed) {
    auto held = store_.stat(account, Box::in, u->path, true);
    if (held && held->sha256 == u->sha256) return held;
    return std::unexpected(httpError(409, "upload was completed, but the file has changed since"));
  }
  std::vector<int64_t> missing;
  for (int64_t n = 0; n < u->partsTotal; ++n) {
    if (!store_.fs().statFollow(partFile(account, id, n).string())) missing.push_back(n);
  }
  if (!missing.empty()) {
    return std::unexpected(
        httpError(400, fmt::format("{} parts missing (first: {})", missing.size(), missing[0])));
  }
  auto w = store_.create(account, Box::in, u->path);
  if (!w) return std::unexpected(w.error());
  std::vector<char> buf(1 << 20);
  for (int64_t n = 0; n < u->partsTotal; ++n) {
    const std::string pf = partFile(account, id, n).string();
    auto part = store_.fs().open(pf, qv::OpenMode::read);
    if (!part) return std::unexpected(sysErrorAs(pf, part.error()));
    for (;;) {
      auto r = (*part)->read(buf.data(), buf.size());
      if (!r) return std::unexpected(sysErrorAs(pf, r.error()));
      if (*r == 0) break;
      if (auto st = (*w)->write(buf.data(), *r); !st) return std::unexpected(st.error());
    }
  }
  auto drop = [&] { removeTree(store_.fs(), dir(account, id).string()); };
  if ((*w)->written() != u->size) {
    drop();
    return std::unexpected(
        httpError(400, fmt::format("assembled {} bytes, announced {}", (*w)->written(), u->size)));
  }
  // The digest is computed while assembling; the file is put in place only
  // when it matches the announced one.
  auto info = (*w)->commit(std::nullopt, u->sha256);
  if (!info) {
    if (info.error().apiError() != nullptr) drop();
    return info;
  }
  u->completed = true;
  (void)save(account, *u);
  for (int64_t n = 0; n < u->partsTotal; ++n)
    (void)store_.fs().remove(partFile(account, id, n).string());
  return info;
}

}  // namespace devbridge
