#include "devbridge/store/part_writer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

namespace devbridge {

namespace {

// How long a part sent again waits, once received, for another request
// that has the same part: about the server's own time without progress.
constexpr std::chrono::seconds kSettleWait{60};

}  // namespace

fs::path PartWriter::markerFile(const fs::path& dir, int64_t n) {
  return dir / fmt::format("have-{}", n);
}

PartWriter::PartWriter(Store& store, PrefixHasher& hasher, std::shared_ptr<Assembly> a,
                       fs::path dir, int64_t n)
    : store_(store),
      hasher_(hasher),
      a_(std::move(a)),
      dir_(std::move(dir)),
      n_(n),
      buf_{std::make_unique_for_overwrite<char[]>(kBuffer),
           std::make_unique_for_overwrite<char[]>(kBuffer)} {}

PartWriter::~PartWriter() {
  // Covers the ways out that never got through place, such as a failed write or a digest that
  // differs; place and settle clear claimed_ themselves.
  if (claimed_) a_->release(n_);
}

qv::Result<std::unique_ptr<PartWriter>> PartWriter::open(Store& store, PrefixHasher& hasher,
                                                         std::shared_ptr<Assembly> a,
                                                         const std::string& account, fs::path dir,
                                                         int64_t n) {
  std::unique_ptr<PartWriter> w(new PartWriter(store, hasher, std::move(a), std::move(dir), n));
  Assembly& as = *w->a_;
  switch (as.claim(n, std::chrono::milliseconds(0))) {
    case Assembly::Claim::closing:
      return std::unexpected(httpError(409, "the upload is being completed"));
    case Assembly::Claim::busy:
      break;
    case Assembly::Claim::taken: {
      // Only a holder of the part makes or removes its marker: a part
      // without one has no verified bytes to lose.
      auto mark = store.fs().stat(markerFile(w->dir_, n).string());
      // Only ENOENT proves that there is no marker. After any other stat error one may exist, so
      // the part takes the temp file route.
      if (!mark && mark.error().sysErrno() == ENOENT) {
        // Set before the open, so that a failure there releases the part through the destructor.
        w->claimed_ = true;
        auto f = store.fs().open(as.dataPath(), qv::OpenMode::readWrite, 0644);
        if (!f) return std::unexpected(sysErrorAs(as.dataPath(), f.error()));
        w->file_ = std::move(*f);
        w->base_ = as.partOffset(n);
        return w;
      }
      // The part has a marker, or may have one: the claim is given back while the bytes come in,
      // and settle takes it again.
      as.release(n);
      break;
    }
  }
  const fs::path tmp = store.tmpDir(account);
  auto folder = store.fs().openFolder(tmp.string(), true);
  if (!folder) return std::unexpected(sysErrorAs(tmp.string(), folder.error()));
  auto t = TempFile::create(std::move(*folder));
  if (!t) return std::unexpected(t.error());
  w->tmp_ = std::move(t->first);
  w->file_ = std::move(t->second);
  return w;
}

qv::Status PartWriter::put(size_t n) {
  if (!file_) return qv::err("write to a closed part");
  used_ += n;
  received_ += static_cast<int64_t>(n);
  return used_ == kBuffer ? flush() : qv::Status{};
}

// The full buffer to the file and to the hash; the other buffer, once the
// hash is done with it, is filled next.
qv::Status PartWriter::flush() {
  if (auto st = writeOut(); !st) return st;
  hash_.hand(buf_[cur_].get(), used_);
  cur_ ^= 1;
  used_ = 0;
  return {};
}

qv::Status PartWriter::writeOut() {
  const int64_t at = base_ + received_ - static_cast<int64_t>(used_);
  const char* const buf = buf_[cur_].get();
  // Only the data file is shared; a staged part's temp file is its own.
  std::unique_lock<std::mutex> lk;
  if (!tmp_.dir()) lk = std::unique_lock(a_->writeLock());
  for (size_t done = 0; done < used_;) {
    const size_t k = std::min(used_ - done, kWritePiece);
    if (auto st = file_->writeAt(buf + done, k, at + static_cast<int64_t>(done)); !st)
      return std::unexpected(sysErrorAs(fmt::format("writing part {}", n_), st.error()));
    done += k;
  }
  return {};
}

qv::Result<std::string> PartWriter::commit(std::string_view expectSha) {
  if (!file_) return qv::err("commit of a closed part");
  // The last bytes are hashed before they are written, and written only
  // when the part proves whole.
  hash_.hand(buf_[cur_].get(), used_);
  std::string sha = hash_.hexDigest();
  if (!expectSha.empty() && sha != expectSha) {
    // Written in place, the bytes stay where they are: without a marker
    // they count for nothing, and the next copy overwrites them.
    file_.reset();
    tmp_.discard();
    return std::unexpected(httpError(400, "the bytes do not match their digest"));
  }
  if (auto st = writeOut(); !st) return std::unexpected(st.error());
  used_ = 0;
  if (tmp_.dir()) return settle(sha);
  if (auto st = place(*file_, sha); !st) return std::unexpected(st.error());
  file_.reset();
  return sha;
}

qv::Status PartWriter::place(qv::File& data, const std::string& sha) {
  // The sync comes before the marker, so that a marker found after a crash does not vouch for
  // bytes that never reached the disk.
  if (store_.fsyncOn()) {
    if (auto st = data.sync(); !st)
      return std::unexpected(sysErrorAs(fmt::format("fsync part {}", n_), st.error()));
  }
  if (auto st = store_.writeSmallFile(markerFile(dir_, n_), sha); !st) return st;
  // Cleared only once the marker is written: if that fails, the destructor still releases the
  // part. From here on placed reports the outcome to the assembly instead.
  claimed_ = false;
  if (a_->placed(n_, sha)) hasher_.kick(a_);
  return {};
}

qv::Result<std::string> PartWriter::settle(const std::string& sha) {
  switch (a_->claim(n_, kSettleWait)) {
    case Assembly::Claim::closing:
      return std::unexpected(httpError(409, "the upload is being completed"));
    case Assembly::Claim::busy:
      return std::unexpected(
          httpError(503, fmt::format("part {} is being written by another request", n_)));
    case Assembly::Claim::taken:
      claimed_ = true;
      break;
  }
  const fs::path marker = markerFile(dir_, n_);
  // Read only under the claim, since another request may have put the part in place while this one
  // was receiving.
  if (auto held = store_.readSmallFile(marker); held && *held == sha) {
    // The same bytes are in place already.
    a_->release(n_);
    claimed_ = false;
    return sha;
  }
  // Other bytes are to replace the part's: it is not in place meanwhile.
  a_->unplace(n_);
  // The marker goes before the first byte is overwritten; otherwise a copy that broke off would
  // leave the old digest vouching for mixed bytes. ENOENT is fine, as the part may never have been
  // placed.
  if (auto st = store_.fs().remove(marker.string()); !st && st.error().sysErrno() != ENOENT)
    return std::unexpected(sysErrorAs(marker.string(), st.error()));
  if (auto st = copyIn(sha); !st) return std::unexpected(st.error());
  return sha;
}

qv::Status PartWriter::copyIn(const std::string& sha) {
  auto data = store_.fs().open(a_->dataPath(), qv::OpenMode::readWrite, 0644);
  if (!data) return std::unexpected(sysErrorAs(a_->dataPath(), data.error()));
  const int64_t base = a_->partOffset(n_);
  for (int64_t off = 0; off < received_;) {
    const auto want = static_cast<size_t>(std::min<int64_t>(received_ - off, kWritePiece));
    auto r = file_->readAt(buf_[0].get(), want, off);
    if (!r) return std::unexpected(sysErrorAs(fmt::format("part {}", n_), r.error()));
    if (*r == 0) return qv::errf("part {}: its temp file ended early", n_);
    std::unique_lock lk(a_->writeLock());
    if (auto st = (*data)->writeAt(buf_[0].get(), *r, base + off); !st)
      return std::unexpected(sysErrorAs(fmt::format("writing part {}", n_), st.error()));
    lk.unlock();
    off += static_cast<int64_t>(*r);
  }
  return place(**data, sha);
}

}  // namespace devbridge
