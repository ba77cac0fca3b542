#pragma once
// An in-memory pipe without a buffer between a producer thread and a
// consumer that pulls (a request body read by the HTTP layer). A write hands
// the writer's own bytes to readers and returns only once every byte has
// been taken, so the producer runs exactly at the consumer's pace and no
// copy of the stream piles up in between.
//
// Either side may end the pipe early: closeRead() makes every pending and
// later write fail (the consumer has gone, the producer must stop), and
// closeWrite() with an error makes the reader's next read fail with it (the
// producer's error becomes the consumer's). Both waits also end when their
// stop token is cancelled.
#include <condition_variable>
#include <cstddef>
#include <optional>
#include <stop_token>

#include "core/error.h"
#include "core/mutex.h"

namespace qv {

class BytePipe {
 public:
  BytePipe() = default;
  BytePipe(const BytePipe&) = delete;
  BytePipe& operator=(const BytePipe&) = delete;

  // Waits until readers have taken all n bytes. Fails when the read end is
  // or becomes closed ("the reader has gone"), or the token is cancelled (the
  // cancellation error); the bytes not yet taken are then withdrawn, so no
  // reader ever sees data after write() has returned.
  Status write(std::stop_token st, const char* data, size_t n);

  // Ends the stream: readers get 0 (end of data) once every written byte has
  // been taken, or `e` when given. Only the first call counts.
  void closeWrite(std::optional<Error> e = std::nullopt);

  // Takes up to cap bytes of the pending write, waiting for one. 0 at the
  // end of the stream; the writer's error when it closed with one; the
  // cancellation error when the token is cancelled first; an error after
  // closeRead().
  Result<size_t> read(std::stop_token st, char* buf, size_t cap);

  // The consumer is done: writes fail from now on. Idempotent.
  void closeRead();

 private:
  Mutex mu_;
  std::condition_variable_any cv_;              // every state change below; few waiters
  const char* data_ GUARDED_BY(mu_) = nullptr;  // the pending write's remaining bytes
  size_t avail_ GUARDED_BY(mu_) = 0;
  bool writeClosed_ GUARDED_BY(mu_) = false;
  std::optional<Error> writeError_ GUARDED_BY(mu_);
  bool readClosed_ GUARDED_BY(mu_) = false;
};

}  // namespace qv
