#include "local/index.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <numeric>
#include <semaphore>
#include <thread>

#include <fmt/format.h>

#include "core/mutex.h"
#include "local/exclude.h"
#include "platform/shown_path.h"

namespace qv {
namespace {

// Folder reads in flight at most; a slow folder (a network share, a cold
// disk) then delays only its own subtree.
constexpr int kReadSlots = 16;
constexpr size_t kWalkers = 16;
constexpr size_t kBatch = 256;
// The walk starts with one walker and adds one per tick while folders wait
// and either no folder was finished in the last tick (the walkers are stuck
// in slow folders) or the walk has gone on past kLongWalk (a tree big enough
// to gain from walking it in parallel). Walkers of one fast file system
// mostly contend for its locks: on a tree of cached folders one walker costs
// a third less CPU than sixteen.
constexpr auto kTick = std::chrono::milliseconds(4);
constexpr auto kLongWalk = std::chrono::milliseconds(100);

// a + sep + b, allocated once at its exact size: a million paths built by
// appending would each carry the slack of a doubled capacity.
std::string join(std::string_view a, char sep, std::string_view b) {
  std::string s;
  s.reserve(a.size() + 1 + b.size());
  s.append(a).push_back(sep);
  s.append(b);
  return s;
}

// A folder to walk: its path and its path relative to the root.
struct Task {
  std::string dir;
  std::string rel;
};

class Walk {
 public:
  Walk(FileSystem& fs, std::stop_token st, const std::vector<std::string>& excludes, Progress& rep)
      : fs_(fs), st_(std::move(st)), ex_(excludes), rep_(rep) {}

  // Walks root and returns what it found, in no particular order; `opened`
  // is the root folder as the walk opened it (null when it could not be).
  std::vector<LocalFile> run(std::string root, std::shared_ptr<Folder>& opened) {
    root_ = internPath(root);
    // The root may be reached through links: the user named it. Beneath it
    // every folder is opened from this one, through no link.
    Result<std::unique_ptr<Folder>> d = fs_.openFolder(root, true);
    if (!d) {
      rep_.warn(fmt::format("cannot read {}: {}", root, d.error().message()));
      return {};
    }
    top_ = std::move(*d);
    opened = top_;
    push({std::move(root), ""});
    {
      std::vector<std::jthread> walkers;
      walkers.emplace_back([this] { work(); });
      const auto start = std::chrono::steady_clock::now();
      MutexLock lk(qMu_);
      uint64_t seen = finished_;
      while (!doneCv_.wait_for(qMu_, kTick, [&]() REQUIRES(qMu_) { return live_ == 0; })) {
        const bool stuck = finished_ == seen;
        seen = finished_;
        if (tasks_.empty() || walkers.size() == kWalkers) continue;
        if (stuck || std::chrono::steady_clock::now() - start > kLongWalk) {
          lk.unlock();
          walkers.emplace_back([this] { work(); });
          lk.lock();
        }
      }
    }
    // The walkers have gone; the lock only orders the reads.
    MutexLock lk(listMu_);
    return std::move(list_);
  }

 private:
  void push(Task t) {
    {
      MutexLock lk(qMu_);
      tasks_.push_back(std::move(t));
      ++live_;
    }
    qCv_.notify_one();
  }

  void work() {
    for (;;) {
      Task t;
      {
        MutexLock lk(qMu_);
        qCv_.wait(qMu_, [&]() REQUIRES(qMu_) { return !tasks_.empty() || live_ == 0; });
        if (tasks_.empty()) return;
        t = std::move(tasks_.back());
        tasks_.pop_back();
      }
      walk(t);
      MutexLock lk(qMu_);
      ++finished_;
      if (--live_ == 0) {
        qCv_.notify_all();
        doneCv_.notify_all();
      }
    }
  }

  // Opens and reads one folder under a read slot; the folder stays open for
  // the status requests of its entries. Null (and a warning) on failure.
  std::shared_ptr<Folder> read(const Task& t, std::vector<DirEntry>& out) {
    slots_.acquire();
    // Subfolders are opened beneath the root and were listed as folders,
    // not links: a folder swapped for a link after the listing is refused
    // rather than leading the walk elsewhere.
    Result<std::shared_ptr<Folder>> d = top_;
    if (!t.rel.empty()) d = Result<std::shared_ptr<Folder>>(top_->openFolder(t.rel, false));
    Result<std::vector<DirEntry>> ls;
    if (d) ls = (*d)->list();
    slots_.release();
    const Error* e = !d ? &d.error() : !ls ? &ls.error() : nullptr;
    if (e) {
      rep_.warn(fmt::format("cannot read {}: {}", shownPath(t.dir), e->message()));
      return nullptr;
    }
    out = std::move(*ls);
    return std::move(*d);
  }

  // Adds a batch to the list. Every multiple of 1000 that the count passes
  // brings a note. Notes are issued under the lock, so that they come in
  // order and none follows a cancellation: a walker that finished its folder
  // just after the stop drops its batch here (the list is of no use then).
  void flush(std::vector<LocalFile>& batch) {
    if (batch.empty()) return;
    MutexLock lk(listMu_);
    if (st_.stop_requested()) {
      batch = {};
      return;
    }
    const size_t before = list_.size();
    list_.insert(list_.end(), std::make_move_iterator(batch.begin()),
                 std::make_move_iterator(batch.end()));
    batch.clear();
    const size_t count = list_.size();
    for (size_t n = (before / 1000 + 1) * 1000; n <= count; n += 1000)
      rep_.note(fmt::format("indexing: {} files", n));
  }

  void walk(const Task& t) {
    if (st_.stop_requested()) return;
    std::vector<DirEntry> ls;
    std::shared_ptr<Folder> d = read(t, ls);
    if (!d) return;
    std::vector<LocalFile> batch;
    batch.reserve(std::min(ls.size(), kBatch));
    for (DirEntry& e : ls) {
      // The list is of no use any more: drop the batch rather than add it
      // and bring more notes.
      if (st_.stop_requested()) return;
      std::string rel = t.rel.empty() ? std::string(e.name) : join(t.rel, '/', e.name);
      if (!ex_.empty() && ex_.excluded(rel)) continue;
      // An entry whose kind could not be learned is `other`, and skipped.
      if (e.type == FileType::link || e.type == FileType::other) continue;
      if (e.type == FileType::folder) {
        push({join(t.dir == "/" ? "" : t.dir, '/', e.name), std::move(rel)});
        continue;
      }
      LocalFile f;
      f.rel = std::move(rel);
      f.setBase(root_, false);
      if (e.known) {
        f.size = e.size;
        f.mtime = e.mtime;
      } else {
        Result<FileInfo> s = d->stat(e.name);
        if (!s || s->type != FileType::regular) continue;
        f.size = s->size;
        f.mtime = s->mtime;
      }
      batch.push_back(std::move(f));
      if (batch.size() == kBatch) flush(batch);
    }
    flush(batch);
  }

  FileSystem& fs_;
  const std::string* root_ = nullptr;  // interned: every record's folder
  std::shared_ptr<Folder> top_;        // the root, open; set before the walkers start
  const std::stop_token st_;
  const Exclusions ex_;
  Progress& rep_;
  std::counting_semaphore<kReadSlots> slots_{kReadSlots};

  // Files are gathered in batches of one folder (at most kBatch files each),
  // so that the lock is taken once per batch, into one list: the list is
  // regrown under the lock now and then (about two moves per record in
  // all), but batches kept until the end lay beside the sorted list made of
  // them, and a million files then held their records twice.
  Mutex listMu_;
  std::vector<LocalFile> list_ GUARDED_BY(listMu_);

  Mutex qMu_;
  CondVar qCv_;                               // walkers: a task is queued, or none is left
  CondVar doneCv_;                            // run(): no task is left
  std::vector<Task> tasks_ GUARDED_BY(qMu_);  // folders met but not yet walked
  int64_t live_ GUARDED_BY(qMu_) = 0;         // tasks queued or being walked
  uint64_t finished_ GUARDED_BY(qMu_) = 0;    // folders walked so far
};

std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  if (slash != std::string_view::npos && p.size() > 1) p.remove_prefix(slash + 1);
  return p;
}

}  // namespace

std::string cleanPath(std::string_view p) {
  const bool rooted = p.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // "/.." is "/"
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Result<LocalTree> indexTree(FileSystem& fs, std::stop_token st, const std::string& root,
                            const std::vector<std::string>& excludes, Progress& rep) {
  Result<FileInfo> s = fs.statFollow(root);
  if (!s) return std::unexpected(s.error());
  if (s->type != FileType::folder) {
    // A named pipe or a device would block or never end: nothing is sent
    // for it, and it is refused before anything else happens.
    if (s->type != FileType::regular) return errf("{}: not a regular file", shownPath(root));
    // The file is read later without following links, so that a file
    // swapped for one meanwhile is refused rather than followed. The link
    // the user named is followed here, once: the file opened is its target.
    std::string abs = root;
    if (Result<FileInfo> l = fs.stat(root); l && l->type == FileType::link) {
      Result<std::string> target = fs.resolve(root);
      if (!target) return std::unexpected(target.error());
      abs = std::move(*target);
    }
    LocalTree one{{}, LocalSource(fs)};
    one.files.push_back(localFileAt(std::string(baseName(root)), abs, s->size, s->mtime));
    return one;
  }
  std::shared_ptr<Folder> opened;
  std::vector<LocalFile> list = Walk(fs, st, excludes, rep).run(cleanPath(root), opened);
  if (st.stop_requested()) return err(Error::cancelled());
  // Sorted by rel through an order of positions applied in place, which
  // moves each record once rather than at every swap, and needs no second
  // list of them.
  std::vector<size_t> order(list.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return list[a].rel < list[b].rel; });
  // Position k takes the record at order[k]; a position done is marked by
  // order[k] == k.
  for (size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    LocalFile held = std::move(list[start]);
    size_t k = start;
    while (order[k] != start) {
      const size_t from = order[k];
      list[k] = std::move(list[from]);
      order[k] = k;
      k = from;
    }
    list[k] = std::move(held);
    order[k] = k;
  }
  return LocalTree{std::move(list), LocalSource(fs, std::move(opened))};
}

Result<std::vector<LocalFile>> index(FileSystem& fs, std::stop_token st, const std::string& root,
                                     const std::vector<std::string>& excludes, Progress& rep) {
  Result<LocalTree> t = indexTree(fs, std::move(st), root, excludes, rep);
  if (!t) return std::unexpected(t.error());
  return std::move(t->files);
}

}  // namespace qv
