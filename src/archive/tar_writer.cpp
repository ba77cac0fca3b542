/*
 * Packs regular files into a tar stream that libarchive pushes to a ByteSink in blocks. The calls
 * run begin, write until the declared size is reached, then begin again or close; remaining_ holds
 * what the current entry still lacks and ties these steps together. The first begin opens the
 * archive, so close can tell an archive without entries. A sink failure is stored and returned in
 * place of libarchive's text.
 */
#include "archive/tar_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>

#include <memory>

#include <fmt/format.h>

#include "platform/tar_names.h"

namespace qv::archive {

namespace {
inline struct ::archive* A(void* p) {
  return static_cast<struct ::archive*>(p);
}
}  // namespace

TarWriter::TarWriter(ByteSink sink) : sink_(std::move(sink)) {}

TarWriter::~TarWriter() {
  if (a_ != nullptr) archive_write_free(A(a_));  // after an error: no end blocks are forced out
}

struct TarWriterCb {
  static la_ssize_t write(struct archive* a, void* p, const void* buf, size_t n);
};

la_ssize_t TarWriterCb::write(struct archive* a, void* p, const void* buf, size_t n) {
  auto* self = static_cast<TarWriter*>(p);
  // libarchive may call again while it flushes or closes; after a failure the sink gets nothing
  // more.
  if (self->sinkError_) return -1;
  if (auto st = self->sink_(static_cast<const char*>(buf), n); !st) {
    self->sinkError_ = std::make_unique<Error>(st.error());
    archive_set_error(a, EIO, "%s", st.error().message().c_str());
    return -1;
  }
  // Counted once the sink has taken the block, so bytesOut() can trail the data given to write().
  self->bytesOut_ += static_cast<int64_t>(n);
  return static_cast<la_ssize_t>(n);
}

Status TarWriter::libError(const char* what) {
  if (sinkError_) return std::unexpected(*sinkError_);
  const char* s = a_ != nullptr ? archive_error_string(A(a_)) : nullptr;
  return errf("tar: {}: {}", what, s != nullptr ? s : "unknown error");
}

Status TarWriter::checkComplete() {
  if (remaining_ > 0) {
    return errf("tar: {} is {} bytes short of its declared size", current_, remaining_);
  }
  return {};
}

Status TarWriter::begin(const TarEntry& e) {
  if (closed_) return err("tar: write after close");
  if (!open_) {
    a_ = archive_write_new();
    if (a_ == nullptr) return err("tar: cannot create a writer");
    // Output is gathered into blocks of 10240 bytes, 20 tar records of 512; a last block size of 1
    // leaves the final block unpadded.
    if (archive_write_set_format_pax_restricted(A(a_)) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(A(a_), 10240) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(A(a_), 1) != ARCHIVE_OK) {
      return libError("setting the format");
    }
    if (archive_write_open2(A(a_), this, nullptr, &TarWriterCb::write, nullptr, nullptr) !=
        ARCHIVE_OK) {
      return libError("opening");
    }
    open_ = true;
  }
  if (auto st = checkComplete(); !st) return st;
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> ent(archive_entry_new(),
                                                               archive_entry_free);
  platform::setTarEntryName(ent.get(), e.name);
  archive_entry_set_filetype(ent.get(), AE_IFREG);
  archive_entry_set_perm(ent.get(), e.mode);
  archive_entry_set_size(ent.get(), e.size);
  archive_entry_set_mtime(ent.get(), e.mtime, 0);
  archive_entry_set_uid(ent.get(), 0);
  archive_entry_set_gid(ent.get(), 0);
  int r = archive_write_header(A(a_), ent.get());
  if (r < ARCHIVE_WARN) return libError("writing a header");
  // Warnings pass the check above, so a stored sink error is looked for separately.
  if (sinkError_) return std::unexpected(*sinkError_);
  // Set only once the header is written: after a header failure remaining_ still admits no data.
  current_ = e.name;
  remaining_ = e.size;
  return {};
}

Status TarWriter::write(const char* data, size_t n) {
  if (!open_ || closed_) return err("tar: data without an entry");
  // Checked before anything is written, so an oversized piece is refused whole: with a size of 10
  // and 6 bytes written, a piece of 5 fails and remaining_ stays 4.
  if (static_cast<int64_t>(n) > remaining_) {
    return errf("tar: {} is longer than its declared size", current_);
  }
  while (n > 0) {
    la_ssize_t w = archive_write_data(A(a_), data, n);
    // libarchive may take less than n, hence the loop; 0 counts as a failure because it would
    // never end otherwise.
    if (w <= 0) return libError("writing data");
    data += w;
    n -= static_cast<size_t>(w);
    remaining_ -= w;
  }
  return {};
}

Status TarWriter::close() {
  if (closed_) return {};
  // Set before the steps that can fail, so the ending is tried once. Later calls return success,
  // and only the first result tells whether the archive is complete.
  closed_ = true;
  if (auto st = checkComplete(); !st) return st;
  if (!open_) {
    // An archive without entries: just the two zero blocks.
    static const char zeros[1024] = {};
    if (auto st = sink_(zeros, sizeof zeros); !st) return st;
    bytesOut_ += 1024;
    return {};
  }
  // Closing pushes the last buffered bytes through the callback, so a sink failure may first show
  // here.
  if (archive_write_close(A(a_)) != ARCHIVE_OK) return libError("closing");
  archive_write_free(A(a_));
  // Keeps the destructor from freeing the archive a second time.
  a_ = nullptr;
  return {};
}

}  // namespace qv::archive
