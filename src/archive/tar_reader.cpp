/*
 * Turns a pulled byte stream into tar entries: libarchive parses it, while names come from the raw
 * header bytes. libarchive asks for input through a callback that pulls from the source and also
 * copies the bytes into a sliding window; once a header is parsed, the window is read again at
 * that header's position to get the name. The first next() creates and opens the libarchive
 * reader, so it must come before data is read or skipped. A failure of the source is remembered
 * and reported in place of libarchive's own message.
 */
#include "archive/tar_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>

#include <fmt/format.h>

#include "archive/tar_raw_name.h"
#include "platform/tar_names.h"

namespace qv::archive {

namespace {
inline struct ::archive* A(void* p) {
  return static_cast<struct ::archive*>(p);
}
}  // namespace

namespace {
constexpr size_t kBufSize = 64 * 1024;
// The last bytes read, at least this many, kept so that an entry's headers
// can be read again as bytes (rawTarName).
constexpr size_t kRecent = 256 * 1024;
}  // namespace

struct TarReaderCb {
  // Hands out buf_ itself, which the following call refills. A count of 0 tells libarchive that
  // the input ended, -1 that it failed; after a failure the source is not called again.
  static la_ssize_t read(struct archive* a, void* p, const void** out) {
    auto* self = static_cast<TarReader*>(p);
    if (self->sourceError_) return -1;
    auto r = self->source_(self->buf_.get(), kBufSize);
    if (!r) {
      self->sourceError_ = std::make_unique<Error>(r.error());
      archive_set_error(a, EIO, "%s", r.error().message().c_str());
      return -1;
    }
    self->keep(self->buf_.get(), *r);
    *out = self->buf_.get();
    return static_cast<la_ssize_t>(*r);
  }
};

// Keeps recentStart_ + recent_.size() equal to the bytes pulled so far. With full 64 KiB reads,
// the eighth fills the window to 512 KiB; the oldest 256 KiB go and recentStart_ becomes 262144.
void TarReader::keep(const char* data, size_t n) {
  recent_.append(data, n);
  if (recent_.size() >= 2 * kRecent) {
    // Dropped kRecent at a time, so that each byte moves about once.
    const size_t drop = recent_.size() - kRecent;
    recent_.erase(0, drop);
    recentStart_ += static_cast<int64_t>(drop);
  }
}

std::string TarReader::entryName(::archive_entry* e) {
  // The offset of the entry's first header block, extension headers included, which is where
  // rawTarName has to start.
  const int64_t at = archive_read_header_position(A(a_));
  if (at >= recentStart_ && at - recentStart_ < static_cast<int64_t>(recent_.size())) {
    auto name =
        rawTarName(std::string_view(recent_).substr(static_cast<size_t>(at - recentStart_)));
    if (name) return std::move(*name);
  }
  return platform::tarEntryName(e);
}

TarReader::TarReader(ByteSource source)
    : source_(std::move(source)), buf_(std::make_unique<char[]>(kBufSize)) {}

TarReader::~TarReader() {
  if (a_ != nullptr) archive_read_free(A(a_));
}

Error TarReader::libError(const char* what) {
  if (sourceError_) return *sourceError_;
  const char* s = a_ != nullptr ? archive_error_string(A(a_)) : nullptr;
  return Error(fmt::format("tar: {}: {}", what, s != nullptr ? s : "damaged archive"));
}

Result<std::optional<TarHeader>> TarReader::next() {
  if (ended_) return std::optional<TarHeader>{};
  if (!opened_) {
    a_ = archive_read_new();
    if (a_ == nullptr) return std::unexpected(Error("tar: cannot create a reader"));
    archive_read_support_format_tar(A(a_));
    if (!platform::prepareTarReader(A(a_))) {
      return std::unexpected(libError("setting the name encoding"));
    }
    if (archive_read_open(A(a_), this, nullptr, &TarReaderCb::read, nullptr) != ARCHIVE_OK) {
      return std::unexpected(libError("opening"));
    }
    opened_ = true;
  }
  archive_entry* e = nullptr;
  int r = archive_read_next_header(A(a_), &e);
  if (r == ARCHIVE_EOF) {
    ended_ = true;
    return std::optional<TarHeader>{};
  }
  // ARCHIVE_WARN itself passes: libarchive still delivers a usable entry with a warning.
  if (r < ARCHIVE_WARN) return std::unexpected(libError("reading a header"));
  TarHeader h;
  h.name = entryName(e);
  // Tested before the file type, which alone would not tell a hard link from an ordinary entry.
  if (archive_entry_hardlink(e) != nullptr) {
    h.type = TarType::hardlink;
  } else {
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
        h.type = TarType::regular;
        break;
      case AE_IFDIR:
        h.type = TarType::dir;
        break;
      case AE_IFLNK:
        h.type = TarType::symlink;
        break;
      default:
        h.type = TarType::other;
        break;
    }
  }
  h.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  h.mtime = archive_entry_mtime(e);
  return std::optional<TarHeader>(std::move(h));
}

Result<size_t> TarReader::read(char* buf, size_t n) {
  if (!opened_ || ended_) return 0;
  la_ssize_t r = archive_read_data(A(a_), buf, n);
  if (r < 0) return std::unexpected(libError("reading data"));
  return static_cast<size_t>(r);
}

Status TarReader::skip() {
  if (!opened_ || ended_) return {};
  if (archive_read_data_skip(A(a_)) != ARCHIVE_OK)
    return std::unexpected(libError("skipping data"));
  return {};
}

}  // namespace qv::archive
