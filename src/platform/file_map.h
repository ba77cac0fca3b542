#pragma once
// Read-only memory maps of ranges of an open file, for reading a large file
// once without copying it out of the system's cache, and the guard that
// turns a fault in mapped memory into an error value.
//
// A map is only an optimisation: where none can be made, read the file
// instead. Windows gives none: a mapped view raises an in-page exception
// when a network share fails to read, which code built with MinGW cannot
// catch. A file reached through a FileWrapper gives none either, so that
// the faults a test wrapper injects into its reads are what the caller sees.
//
// TRAP: on POSIX, touching a mapped page that the file no longer has (it
// was truncated by another process meanwhile) or that the device fails to
// read raises SIGBUS. Touch mapped bytes only inside runMapGuarded.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/fs.h"

namespace qv {

class FileMap {
 public:
  FileMap(const char* data, size_t size) : data_(data), size_(size) {}
  FileMap(FileMap&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  FileMap& operator=(FileMap&& o) noexcept {
    if (this != &o) {
      unmap();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;
  ~FileMap() { unmap(); }

  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void unmap();
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// Offsets of maps are multiples of this (the system's page or allocation
// granularity).
size_t fileMapAlignment();

// A map of n > 0 bytes of f from off (a multiple of fileMapAlignment()),
// with the system told they will be read once, in order. None where it
// cannot be made (see above; also when the system refuses): read instead.
// Bytes past the file's end as it is when they are touched fault.
std::optional<FileMap> mapForReading(File& f, int64_t off, size_t n);

// Runs fn(ctx) and tells whether it ran to its end: false when it touched
// mapped bytes that faulted, fn then having been left where it stood. So
// fn must hold no lock, allocate nothing and own nothing with a destructor
// while it touches mapped bytes, and whatever it was building is to be
// thrown away on false. Faults of this thread outside a guarded run, and of
// other threads, keep their ordinary effect (the process is killed).
bool runMapGuarded(void (*fn)(void* ctx), void* ctx);

template <class Fn>
bool runMapGuarded(Fn& fn) {
  return runMapGuarded([](void* c) { (*static_cast<Fn*>(c))(); }, &fn);
}

}  // namespace qv
