#pragma once
// The counters of one transfer: bytes moved, files finished and failed, and
// the totals the plan expects. Every task of a transfer changes them at once
// (index walkers, jobs, part workers), so each is atomic; nothing here
// writes to the console.
#include <atomic>
#include <cstdint>

namespace qv {

class TransferCounters {
 public:
  void addBytes(int64_t n) { bytes_.fetch_add(n); }
  // Bytes counted by an attempt that then failed: they will come again.
  void takeBack(int64_t n) { bytes_.fetch_sub(n); }
  void fileDone() { done_.fetch_add(1); }
  void fileFailed() { failed_.fetch_add(1); }

  int64_t bytes() const { return bytes_.load(); }
  int64_t done() const { return done_.load(); }
  int64_t failed() const { return failed_.load(); }

  // Set once by the planning step before any worker starts, read after.
  void setTotals(int64_t bytes, int64_t files) {
    totalBytes_ = bytes;
    totalFiles_ = files;
  }
  int64_t totalBytes() const { return totalBytes_; }
  int64_t totalFiles() const { return totalFiles_; }

 private:
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> failed_{0};
  int64_t totalBytes_ = 0;
  int64_t totalFiles_ = 0;
};

}  // namespace qv
