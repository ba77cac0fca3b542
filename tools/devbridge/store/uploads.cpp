/*
 * Keeps each large upload as a folder with a state.json, one data file and a marker for each part
 * in place, and moves the finished data file into the in box. init finds or creates an upload,
 * openPart hands out a writer for one part, and complete checks the whole and installs it. The
 * folder is what survives a restart; live_ holds the Assembly that the part writers and complete
 * of one upload share while it is in use. init and complete hold mu_, liveMu_ guards the map, and
 * where both are needed mu_ is taken first.
 */
#include "devbridge/store/uploads.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "bridge/api/fields.h"
#include "core/jsonutil.h"
#include "devbridge/store/box_folder.h"
#include "hash/sha256.h"

namespace devbridge {

namespace {

constexpr size_t kReadPiece = 1 << 20;

// An upload's state.json, in this order.
using qv::api::field;
// save and load both go by this table, so changing a name here also cuts off the states already on
// disk.
constexpr auto kStateFields = std::to_array<qv::api::Field<UploadState>>({
    field<&UploadState::id>("id"),
    field<&UploadState::path>("path"),
    field<&UploadState::size>("size"),
    field<&UploadState::sha256>("sha256"),
    field<&UploadState::partSize>("part_size"),
    field<&UploadState::partsTotal>("parts_total"),
    field<&UploadState::completed>("completed"),
});

// One generator serves all threads, hence the lock. "up_" and 24 hex digits make 27 characters
// that plainId accepts.
std::string newId() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return fmt::format("up_{:016x}{:08x}", rng(), static_cast<uint32_t>(rng()));
}

// An id becomes a folder name under .uploads, so only characters that cannot form a path are let
// through: "..", "a/b" and the empty id are refused.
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

// The digest of what is left to read of f; `what` names it in errors.
qv::Result<std::string> sha256Of(qv::File& f, const std::string& what) {
  // Reads on from the current position, so a digest of the whole file needs a handle nothing has
  // been read from, as in finish.
  qv::Sha256 h;
  auto buf = std::make_unique_for_overwrite<char[]>(kReadPiece);
  for (;;) {
    auto n = f.read(buf.get(), kReadPiece);
    if (!n) return std::unexpected(sysErrorAs(what, n.error()));
    if (*n == 0) return h.hexDigest();
    h.update(buf.get(), *n);
  }
}

}  // namespace

fs::path Uploads::dir(const std::string& account, const std::string& id) const {
  return store_.uploadsDir(account) / id;
}

// Called with mu_ held, since writeSmallFile uses one temp name for each state.json.
qv::Status Uploads::save(const std::string& account, const UploadState& u) {
  return store_.writeSmallFile(dir(account, u.id) / "state.json",
                               qv::dumpJson(qv::api::writeFields(u, kStateFields)));
}

// The id is checked before it goes into a path. A state that cannot be read is a 404; one that is
// read but makes no sense is an error without an HTTP status.
qv::Result<UploadState> Uploads::load(const std::string& account, const std::string& id) {
  if (!plainId(id)) return std::unexpected(httpError(404, "no such upload"));
  auto text = store_.readSmallFile(dir(account, id) / "state.json");
  if (!text) return std::unexpected(httpError(404, fmt::format("no such upload: {}", id)));
  auto j = qv::parseJsonPrefix(*text);
  if (!j || !j->is_object())
    return std::unexpected(qv::Error(fmt::format("upload {}: damaged state", id)));
  UploadState u = qv::api::readRecord(*j, kStateFields);
  // The id inside must match the folder it was found in, and the part size must be positive, as it
  // goes on to the Assembly.
  if (u.id != id || u.partSize <= 0)
    return std::unexpected(qv::Error(fmt::format("upload {}: damaged state", id)));
  return u;
}

// Completed uploads are included; folders whose state does not load are passed over, among them
// one whose state.json is not written yet. Takes no lock itself: the callers here hold mu_.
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

// Goes by the markers, in ascending order. finish removes them, so the list means something only
// for an upload not yet completed.
std::vector<int64_t> Uploads::partsDone(const std::string& account, const UploadState& u) {
  std::vector<int64_t> out;
  for (int64_t n = 0; n < u.partsTotal; ++n) {
    if (store_.fs().stat(PartWriter::markerFile(dir(account, u.id), n).string())) out.push_back(n);
  }
  return out;
}

// There can be several for one path, because init resumes an upload only when size and digest
// match as well.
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
    // The path is still whole when it serves as the key: the record is moved only inside
    // push_back.
    if (!u.completed) out[u.path].push_back(std::move(u));
  }
  return out;
}

// Three outcomes: the box already holds this very file, an open upload for the same path, size and
// digest is resumed, or a new one is made. partSize must be above zero, as it is divided by.
qv::Result<qv::InitResp> Uploads::init(const std::string& account, const std::string& path,
                                       int64_t size, const std::string& sha256, int64_t partSize) {
  // Looked at before mu_ is taken, since this may hash a whole file and other uploads need not
  // wait for it.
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
    // A resumed upload keeps the part size it was created with, whatever partSize says now; the
    // answer tells the client which one holds.
    if (!u.completed && u.path == path && u.size == size && u.sha256 == sha256)
      return layout(u, partsDone(account, u));
  }
  UploadState u;
  u.id = newId();
  u.path = path;
  u.size = size;
  u.sha256 = sha256;
  u.partSize = partSize;
  // Rounds up: 10 bytes in parts of 4 give 13 / 4 = 3 parts, the last one short. An upload of no
  // bytes has no parts.
  u.partsTotal = (size + partSize - 1) / partSize;
  if (auto st = store_.fs().makeFolders(dir(account, u.id).string()); !st)
    return std::unexpected(qv::Error(fmt::format("creating upload: {}", reasonOf(st.error()))));
  // From here on load and all can see the upload. Its assembly is made as fresh, without another
  // look at state and markers, because no part can have arrived under an id just made.
  if (auto st = save(account, u); !st) return std::unexpected(st.error());
  (void)assembly(account, u, true);
  return layout(u, {});
}

// All writers of an upload must share one Assembly, or they would not know of each other's parts.
// The lock therefore spans the lookup, the check of the state and the insertion, so that two first
// parts arriving together get the same one.
qv::Result<std::shared_ptr<Assembly>> Uploads::assembly(const std::string& account,
                                                        const UploadState& u, bool fresh) {
  const std::string key = account + "/" + u.id;
  std::lock_guard lock(liveMu_);
  if (auto it = live_.find(key); it != live_.end()) return it->second;
  if (!fresh) {
    // Looked at again under the lock: complete marks the upload completed
    // (or removes it) before it forgets the assembly.
    auto now = load(account, u.id);
    if (!now) return std::unexpected(now.error());
    if (now->completed) return std::unexpected(httpError(409, "the upload is already complete"));
  }
  // Parts in place from before this process have no share in a running
  // digest: one then starts only when there are none.
  const bool running = fresh || partsDone(account, u).empty();
  auto a = std::make_shared<Assembly>((dir(account, u.id) / "data").string(), u.size, u.partSize,
                                      running);
  live_.emplace(key, a);
  return a;
}

// Only the map's share goes; a writer still holding the Assembly keeps it alive.
void Uploads::forget(const std::string& account, const std::string& id) {
  std::lock_guard lock(liveMu_);
  live_.erase(account + "/" + id);
}

// Does not take mu_, so parts keep coming while another upload is being completed.
qv::Result<std::unique_ptr<PartWriter>> Uploads::openPart(const std::string& account,
                                                          const UploadState& u, int64_t n) {
  auto a = assembly(account, u);
  if (!a) return std::unexpected(a.error());
  return PartWriter::open(store_, hasher_, std::move(*a), account, dir(account, u.id), n);
}

// Holds mu_ until the file is installed, so init waits meanwhile. A repeated call on a completed
// upload gets the file's info again as long as the file in the box still has the announced digest,
// which helps a client that missed the first answer.
qv::Result<FileInfo> Uploads::complete(const std::string& account, const std::string& id) {
  std::lock_guard lock(mu_);
  auto u = load(account, id);
  if (!u) return std::unexpected(u.error());
  if (u->completed) {
    auto held = store_.stat(account, Box::in, u->path, true);
    if (held && held->sha256 == u->sha256) return held;
    return std::unexpected(httpError(409, "upload was completed, but the file has changed since"));
  }
  auto a = assembly(account, *u);
  if (!a) return std::unexpected(a.error());
  // No part is written or read while the file is checked and moved.
  if (!(*a)->close(std::chrono::seconds(60)))
    return std::unexpected(httpError(503, "parts of the upload are still being written"));
  // Reopened after a failure so that parts can still be sent; after success it stays closed, as
  // its data file has moved away.
  auto info = finish(account, *u, **a);
  if (!info) (*a)->reopen();
  return info;
}

// Expects mu_ held and a closed. Content that does not fit the announcement drops the whole
// upload, while missing parts or a failed system call leave it in place for another complete.
qv::Result<FileInfo> Uploads::finish(const std::string& account, UploadState& u, Assembly& a) {
  const std::string id = u.id;
  std::vector<int64_t> missing;
  for (int64_t n = 0; n < u.partsTotal; ++n) {
    if (!store_.fs().stat(PartWriter::markerFile(dir(account, id), n).string()))
      missing.push_back(n);
  }
  if (!missing.empty()) {
    return std::unexpected(
        httpError(400, fmt::format("{} parts missing (first: {})", missing.size(), missing[0])));
  }
  // A path the file cannot go to is told before anything is dropped.
  auto box = store_.openBox(account, Box::in);
  if (!box) return std::unexpected(box.error());
  if (auto old = (*box)->probe(u.path); !old) return std::unexpected(old.error());
  // The folder goes before the map entry: once the entry is gone, assembly reads the state again
  // and must not find the old one.
  auto drop = [&] {
    removeTree(store_.fs(), dir(account, id).string());
    forget(account, id);
  };
  const std::string path = a.dataPath();
  // Made here for an upload of no bytes, which has no parts.
  auto data = store_.fs().open(path, qv::OpenMode::readWrite, 0644);
  if (!data) return std::unexpected(sysErrorAs(path, data.error()));
  auto st = (*data)->info();
  if (!st) return std::unexpected(sysErrorAs(path, st.error()));
  // Comes before any hashing, as a wrong size already settles the matter.
  if (st->size != u.size) {
    drop();
    return std::unexpected(
        httpError(400, fmt::format("assembled {} bytes, announced {}", st->size, u.size)));
  }
  // Parts the background hasher has not taken in yet are taken in here.
  advance(store_.fs(), a, true);
  std::string sha;
  if (auto whole = a.wholeDigest()) {
    sha = std::move(*whole);
  } else {
    // No running digest (a restart with parts in place, a part that could
    // not be read back, a part replaced by other bytes): one read of the
    // file.
    auto h = sha256Of(**data, path);
    if (!h) return std::unexpected(h.error());
    sha = std::move(*h);
  }
  // Each part matched its own digest when it was put in place, so no single part can be named for
  // sending again.
  if (sha != u.sha256) {
    drop();
    return std::unexpected(
        httpError(400, fmt::format("{}: digest of the assembled file differs", u.path)));
  }
  // Sealed as a writer seals its temp file, then put in place.
  if (store_.fsyncOn()) {
    if (auto s = (*data)->sync(); !s)
      return std::unexpected(sysErrorAs("fsync " + u.path, s.error()));
  }
  // The digest record is stamped with size and time, so the time is read afresh, after the last
  // write and sync.
  st = (*data)->info();
  if (!st) return std::unexpected(sysErrorAs(path, st.error()));
  // Needs the handle still open. Whether it worked travels in sealed to install.
  const bool recorded = store_.digestAttrs().put(**data, sha, Stamp{u.size, nanos(st->mtime)});
  (void)(*data)->close();
  const std::string folder = dir(account, id).string();
  auto here = store_.fs().openFolder(folder, false);
  if (!here) return std::unexpected(sysErrorAs(folder, here.error()));
  FileWriter::Sealed sealed{TempFile(std::move(*here), "data"), sha, u.size, st->mtime, recorded};
  auto info = (*box)->install(u.path, sealed);
  if (!info) {
    sealed.tmp.release();  // the file stays for another try
    // An error with an HTTP status ends the upload. Any other leaves folder, markers and data
    // file, so complete can be called again.
    if (info.error().apiError() != nullptr) drop();
    return info;
  }
  // The file is already in the box, so a failed save does not change the answer. Saving comes
  // before forget, because assembly relies on this flag once the map entry is gone.
  u.completed = true;
  (void)save(account, u);
  // The markers vouch for bytes in a data file that is no longer here. state.json stays, so a
  // repeated complete can be answered.
  for (int64_t n = 0; n < u.partsTotal; ++n)
    (void)store_.fs().remove(PartWriter::markerFile(dir(account, id), n).string());
  forget(account, id);
  return info;
}

}  // namespace devbridge
