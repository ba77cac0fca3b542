#include "devbridge/store/file_writer.h"

#include <unistd.h>  // getpid

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "devbridge/store/box_folder.h"

namespace devbridge {

namespace {

constexpr size_t kWriteBuf = 64 * 1024;

}  // namespace

// ---------------------------------------------------------------- temp file

void TempFile::discard() {
  if (dir_ && !name_.empty()) (void)dir_->remove(name_);
  release();
}

qv::Result<std::pair<TempFile, std::unique_ptr<qv::File>>> TempFile::create(
    std::shared_ptr<qv::Folder> dir) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}();
  static const auto pid = static_cast<uint64_t>(::getpid());  // the bridge never forks
  std::string name = fmt::format("w-{:x}-{:x}-{}", salt, pid, ++counter);
  auto f = dir->open(name, qv::OpenMode::createExclusive, 0644);
  if (!f) return std::unexpected(sysErrorAs(".tmp/" + name, f.error()));
  return std::pair{TempFile(std::move(dir), std::move(name)), std::move(*f)};
}

// ------------------------------------------------------------------ writer

FileWriter::FileWriter(qv::FileSystem& fs, DigestAttrs& attrs, bool fsync,
                       std::shared_ptr<BoxFolder> box, std::string path, TempFile tmp,
                       std::unique_ptr<qv::File> file)
    : fs_(fs),
      attrs_(attrs),
      fsync_(fsync),
      box_(std::move(box)),
      path_(std::move(path)),
      tmp_(std::move(tmp)),
      file_(std::move(file)) {}

FileWriter::~FileWriter() {
  abort();
}

void FileWriter::closeFile() {
  // A close error is not looked at: what matters was checked by the writes
  // and, where asked for, by the sync.
  if (file_) (void)file_->close();
  file_.reset();
}

void FileWriter::abort() {
  closeFile();
  tmp_.discard();
}

qv::Status FileWriter::writeAll(const char* data, size_t n) {
  if (auto st = file_->writeAll(data, n); !st)
    return std::unexpected(sysErrorAs("writing " + path_, st.error()));
  return {};
}

qv::Status FileWriter::flush() {
  auto st = writeAll(buf_.get(), used_);
  used_ = 0;
  return st;
}

qv::Status FileWriter::write(const char* data, size_t n) {
  if (!file_) return qv::err("write to a closed file");
  sha_.update(data, n);
  written_ += static_cast<int64_t>(n);
  // Pieces as large as the buffer go straight to the file; smaller ones
  // gather in it. The buffer comes with the first small piece, is small and
  // is not cleared: a batch makes a writer per file, and clearing (or only
  // touching the fresh pages of) a megabyte for a file of a few kilobytes
  // cost more than the rest of storing it.
  if (used_ == 0 && n >= kWriteBuf) return writeAll(data, n);
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kWriteBuf);
  while (n > 0) {
    size_t k = std::min(n, kWriteBuf - used_);
    std::memcpy(buf_.get() + used_, data, k);
    used_ += k;
    data += k;
    n -= k;
    if (used_ == kWriteBuf) {
      if (auto st = flush(); !st) return st;
    }
  }
  return {};
}

qv::Result<FileInfo> FileWriter::commit(std::optional<int64_t> mtimeSec,
                                        std::string_view expectSha) {
  if (!file_) return qv::err("commit of a closed file");
  if (!box_) return qv::err("commit of a file that has no place in a box");
  auto sealed = seal(mtimeSec);
  if (!sealed) return std::unexpected(sealed.error());
  if (!expectSha.empty() && sealed->sha256 != expectSha) {
    return std::unexpected(
        httpError(400, fmt::format("{}: digest of the assembled file differs", path_)));
  }
  return box_->install(path_, *sealed);  // the temp file goes with sealed when it fails
}

qv::Result<FileWriter::Sealed> FileWriter::seal(std::optional<int64_t> mtimeSec) {
  if (!file_) return qv::err("seal of a closed file");
  if (auto st = flush(); !st) return std::unexpected(st.error());
  // Size and time as the file has them, for the digest record (a rename
  // leaves both as they are): a time set here is known, another one is
  // asked for.
  qv::SysTime mtime{};
  bool timeSet = false;
  if (mtimeSec) {
    mtime = qv::SysTime(std::chrono::seconds(*mtimeSec));
    timeSet = file_->setTimes(mtime).has_value();
  }
  if (fsync_) {
    if (auto st = file_->sync(); !st)
      return std::unexpected(sysErrorAs("fsync " + path_, st.error()));
  }
  if (!timeSet) {
    auto info = file_->info();
    if (!info) return std::unexpected(sysErrorAs(path_, info.error()));
    mtime = info->mtime;
  }
  std::string sha = sha_.hexDigest();
  // The record goes on the file while it is open (one call, no file of its
  // own); BoxFolder::install writes one in .meta where it could not.
  const bool recorded = attrs_.put(*file_, sha, Stamp{written_, nanos(mtime)});
  closeFile();
  return Sealed{std::move(tmp_), std::move(sha), written_, mtime, recorded};
}

qv::Result<std::string> FileWriter::commitTo(const fs::path& dest, std::string_view expectSha) {
  if (!file_) return qv::err("commit of a closed file");
  if (auto st = flush(); !st) return std::unexpected(st.error());
  std::string sha = sha_.hexDigest();
  if (!expectSha.empty() && sha != expectSha) {
    abort();
    return std::unexpected(httpError(400, "the bytes do not match their digest"));
  }
  if (fsync_) {
    if (auto st = file_->sync(); !st) return std::unexpected(sysErrorAs("fsync", st.error()));
  }
  closeFile();
  // By path: dest is named by the store, not by the network.
  const std::string from = (fs::path(tmp_.dir()->path()) / tmp_.name()).string();
  if (auto st = fs_.replace(from, dest.string()); !st) {
    tmp_.discard();
    return std::unexpected(sysErrorAs(dest.string(), st.error()));
  }
  tmp_.release();
  return sha;
}

}  // namespace devbridge
