/*
 * Turns an account and a box into folders on disk and does the lookups, listings and small state
 * files on top of them. Calls for one file open the box and pass the work to its BoxFolder. The
 * listings first gather names from the opened folder, then ask the BoxFolder for size, time and
 * digest; a file in a folder that fails this look is left out rather than failing the listing. No
 * lock is taken here: threads that share a manifest each get a box of their own.
 */
#include "devbridge/store/store.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "devbridge/store/box_folder.h"
#include "devbridge/store/paths.h"
#include "platform/fs_walk.h"

namespace devbridge {

namespace {

// Without a "/" rfind gives npos, and npos + 1 wraps to 0, so the whole path is the leaf:
// "a/b.txt" and "b.txt" both give "b.txt".
std::string leafOf(std::string_view path) {
  return std::string(path.substr(path.rfind('/') + 1));
}

qv::Error noFolder(const std::string& folder) {
  return httpError(404, fmt::format("no such folder: {}", folder));
}

// Built from text alone, with no HTTP status, unlike noFolder: here the folder was there but
// reading it failed.
qv::Error listingError(const std::string& folder, const qv::Error& e) {
  return qv::Error(fmt::format("listing {}: {}", folder, reasonOf(e)));
}

}  // namespace

// ------------------------------------------------------------------- store

Store::Store(fs::path root, bool fsync, bool digestAttrs, qv::FileSystem& fs)
    : fs_(fs), root_(std::move(root)), fsync_(fsync), attrs_(digestAttrs) {}

fs::path Store::boxDir(const std::string& account, Box b) const {
  return accountDir(account) / std::string(boxName(b));
}

// Empties the account's .tmp, so it must run before any writer of the account has a temp file
// there.
qv::Status Store::prepare(const std::string& account) {
  for (const fs::path& p : {boxDir(account, Box::in), boxDir(account, Box::out), tmpDir(account),
                            uploadsDir(account), accountDir(account) / ".meta"}) {
    if (auto st = fs_.makeFolders(p.string()); !st)
      return qv::errf("cannot create {}: {}", p.string(), reasonOf(st.error()));
  }
  // Temp files of an earlier run are garbage now.
  if (auto left = fs_.list(tmpDir(account).string())) {
    // Results are dropped: a leftover that cannot be removed does not fail prepare, and neither
    // does a .tmp that cannot be listed.
    for (const qv::DirEntry& e : *left) {
      const std::string p = (tmpDir(account) / e.name).string();
      (void)(e.type == qv::FileType::folder ? fs_.removeFolder(p) : fs_.remove(p));
    }
  }
  return {};
}

// Opens the folder anew on each call and shares nothing with boxes opened before, which is what
// lets statAll give each worker its own.
qv::Result<std::shared_ptr<BoxFolder>> Store::openBox(const std::string& account, Box box) {
  const fs::path p = boxDir(account, box);
  auto dir = fs_.openFolder(p.string(), true);
  if (!dir) return std::unexpected(sysErrorAs(p.string(), dir.error()));
  return std::make_shared<BoxFolder>(*this, account, box, std::move(*dir));
}

qv::Result<std::unique_ptr<FileWriter>> Store::create(const std::string& account, Box box,
                                                      std::string_view path) {
  auto b = openBox(account, box);
  if (!b) return std::unexpected(b.error());
  return (*b)->create(path);
}

// The writer gets no target, as the place is named only at commitTo. The opened .tmp folder moves
// into the TempFile, which works beneath it.
qv::Result<std::unique_ptr<FileWriter>> Store::createTemp(const std::string& account) {
  const fs::path p = tmpDir(account);
  auto dir = fs_.openFolder(p.string(), true);
  if (!dir) return std::unexpected(sysErrorAs(p.string(), dir.error()));
  auto t = TempFile::create(std::move(*dir));
  if (!t) return std::unexpected(t.error());
  return std::make_unique<FileWriter>(fs_, attrs_, fsync_, nullptr, "", std::move(t->first),
                                      std::move(t->second));
}

// A box that cannot be opened counts as a file that is not there: 404, whatever the cause.
qv::Result<FileInfo> Store::stat(const std::string& account, Box box, std::string_view path,
                                 bool wantDigest) {
  auto b = openBox(account, box);
  if (!b) return std::unexpected(httpError(404, fmt::format("no such file: {}", path)));
  return (*b)->stat(path, wantDigest);
}

qv::Result<fs::path> Store::locate(const std::string& account, Box box, std::string_view path) {
  auto b = openBox(account, box);
  if (!b) return std::unexpected(httpError(404, fmt::format("no such file: {}", path)));
  return (*b)->locate(path);
}

// Opens the folder, collects the paths of the regular files beneath it, then looks at each through
// statAll. When the box itself cannot be opened, the whole-box listing reports that error, while a
// named folder is answered with 404.
qv::Result<std::vector<ListEntry>> Store::manifest(const std::string& account, Box box,
                                                   const std::string& folder) {
  auto b = openBox(account, box);
  if (!b) return std::unexpected(folder.empty() ? b.error() : noFolder(folder));
  BoxFolder& files = **b;
  std::unique_ptr<qv::Folder> sub;
  if (!folder.empty()) {
    // Beneath the box, as every other look: a link on the way is no folder.
    auto opened = files.folder().openFolder(folder, false);
    if (!opened) {
      // A folder path naming one file lists that file.
      if (files.sizeOf(folder) < 0) return std::unexpected(noFolder(folder));
      // The size check has shown that the file exists, so an error from this look is passed on as
      // it is.
      auto fi = files.stat(folder, true);
      if (!fi) return std::unexpected(fi.error());
      return std::vector<ListEntry>{
          {leafOf(folder), folder, false, fi->size, fi->mtime, fi->sha256}};
    }
    sub = std::move(*opened);
  }
  // The walk names files relative to its starting folder, but BoxFolder wants them from the top of
  // the box: for folder "a/b", the walk's "c/d" becomes "a/b/c/d".
  const std::string prefix = folder.empty() ? "" : folder + "/";
  std::vector<std::string> paths;
  auto walked = qv::walk(sub ? *sub : files.folder(),
                         [&](const std::string& rel, qv::Folder&, const qv::DirEntry& e) {
                           if (e.type == qv::FileType::regular) paths.push_back(prefix + rel);
                           return true;
                         });
  if (!walked) return std::unexpected(listingError(folder, walked.error()));
  // Sorted before the look at each file, so that the entries come out in
  // order and a folder's files go to one worker, whose folder stays open.
  std::sort(paths.begin(), paths.end());
  // One slot for each path, sized before the workers start: each writes only the slots of its own
  // runs, so no lock is needed.
  std::vector<std::optional<FileInfo>> infos(paths.size());
  statAll(account, box, files, paths, infos);
  std::vector<ListEntry> out;
  out.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!infos[i]) continue;  // gone meanwhile, or unreadable
    FileInfo& fi = *infos[i];
    // The order of the fields matters: a braced list is evaluated left to right, so leafOf reads
    // the path before the next element moves it away.
    out.push_back(
        {leafOf(paths[i]), std::move(paths[i]), false, fi.size, fi.mtime, std::move(fi.sha256)});
  }
  return out;
}

void Store::statAll(const std::string& account, Box box, BoxFolder& first,
                    const std::vector<std::string>& paths,
                    std::vector<std::optional<FileInfo>>& infos) {
  // Each file costs a few system calls (and a hash on its first listing):
  // one thread alone made the manifest of a million files take longer than
  // the client's whole pull of them. Workers take runs of paths in turn.
  constexpr size_t kRun = 512;
  // One worker for each 2048 paths, at most kStatWorkers: 5000 paths give 2, and 16384 or more
  // give 8. Below 4096 the result is 0 or 1, and either way the caller's thread works alone.
  const size_t workers = std::min<size_t>(kStatWorkers, paths.size() / (4 * kRun));
  std::atomic<size_t> next{0};
  auto work = [&](BoxFolder& b) {
    // fetch_add gives each run to one worker only. With 1300 paths the runs start at 0, 512 and
    // 1024, the last one cut off at 1300; whoever draws 1536 or more stops.
    for (size_t at; (at = next.fetch_add(kRun)) < paths.size();) {
      for (size_t i = at; i < std::min(at + kRun, paths.size()); ++i) {
        // A failed look leaves the slot empty, and manifest skips it.
        auto fi = b.stat(paths[i], true);
        if (fi) infos[i] = std::move(*fi);
      }
    }
  };
  // Declared after next and work, so destroyed before them: the jthreads join here, and infos is
  // complete when statAll returns.
  std::vector<std::jthread> helpers;
  // Counts from 1 because the calling thread is itself a worker, using first.
  for (size_t w = 1; w < workers; ++w) {
    // Each worker has a box of its own: a BoxFolder is for one thread.
    auto b = openBox(account, box);
    // Runs are drawn from the shared counter and not dealt out beforehand, so a helper that never
    // starts leaves no path undone.
    if (!b) break;
    try {
      helpers.emplace_back([&work, b = std::move(*b)] { work(*b); });
    } catch (const std::system_error&) {
      break;  // fewer workers: the caller's thread does the rest
    }
  }
  work(first);
}

// One level only and on the calling thread. Unlike manifest, a path that names a file is a 404
// here.
qv::Result<std::vector<ListEntry>> Store::listFolder(const std::string& account, Box box,
                                                     const std::string& folder) {
  auto b = openBox(account, box);
  if (!b) return std::unexpected(folder.empty() ? b.error() : noFolder(folder));
  BoxFolder& files = **b;
  std::unique_ptr<qv::Folder> sub;
  if (!folder.empty()) {
    auto opened = files.folder().openFolder(folder, false);
    if (!opened) return std::unexpected(noFolder(folder));
    sub = std::move(*opened);
  }
  qv::Folder& dir = sub ? *sub : files.folder();
  auto entries = dir.list();
  if (!entries) return std::unexpected(listingError(folder, entries.error()));
  std::vector<ListEntry> out;
  for (const qv::DirEntry& e : *entries) {
    std::string rel = folder.empty() ? e.name : folder + "/" + e.name;
    // The type is taken from this look and not from the listing; an entry gone since then is left
    // out.
    auto st = dir.stat(e.name);
    if (!st) continue;
    if (st->type == qv::FileType::folder) {
      out.push_back({e.name, rel, true, 0, st->mtime, std::nullopt});
    } else if (st->type == qv::FileType::regular) {
      auto fi = files.stat(rel, true);
      if (!fi) continue;
      out.push_back({e.name, rel, false, fi->size, fi->mtime, fi->sha256});
    }
  }
  // Folders and files never compare by name with each other. Within a kind the order is by bytes,
  // so "B" comes before "a".
  std::sort(out.begin(), out.end(), [](const ListEntry& a, const ListEntry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  return out;
}

// Asks the parent folder for each size and not BoxFolder::stat, so that counting never computes a
// digest. A box that cannot be opened counts as empty.
std::pair<int64_t, int64_t> Store::usage(const std::string& account, Box box) {
  int64_t bytes = 0, files = 0;
  auto b = openBox(account, box);
  if (!b) return {0, 0};
  // A walk that breaks off counts what it saw until then.
  (void)qv::walk((*b)->folder(),
                 [&](const std::string&, qv::Folder& parent, const qv::DirEntry& e) {
                   if (e.type != qv::FileType::regular) return true;
                   auto st = parent.stat(e.name);
                   // Checked again, since the entry may have been replaced after the walk read its
                   // name.
                   if (st && st->type == qv::FileType::regular) {
                     bytes += st->size;
                     ++files;
                   }
                   return true;
                 });
  return {bytes, files};
}

// Readers of p find the old content or the new, never a half-written file, because the name
// changes hands only in replace. The temp name is fixed (state.json gives state.json.tmp), so
// calls for the same p must not overlap; Uploads saves with mu_ held. A leftover temp file is
// truncated by the next write.
qv::Status Store::writeSmallFile(const fs::path& p, std::string_view content) {
  fs::path tmp = p;
  tmp += ".tmp";
  auto f = fs_.open(tmp.string(), qv::OpenMode::truncate, 0644);
  if (!f) return std::unexpected(sysErrorAs(tmp.string(), f.error()));
  if (auto st = (*f)->writeAll(content.data(), content.size()); !st)
    return std::unexpected(sysErrorAs(tmp.string(), st.error()));
  // The sync of a state file is best effort: its failure, like a close
  // error, is not reported.
  if (fsync_) (void)(*f)->sync();
  (void)(*f)->close();
  if (auto st = fs_.replace(tmp.string(), p.string()); !st)
    return std::unexpected(sysErrorAs(p.string(), st.error()));
  return {};
}

// Reads until a read returns 0 bytes, so an empty file gives an empty string. An error midway
// discards what was read.
qv::Result<std::string> Store::readSmallFile(const fs::path& p) {
  auto f = fs_.open(p.string(), qv::OpenMode::readRegular);
  if (!f) return std::unexpected(f.error());
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*f)->read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace devbridge
