/*
 * Keeps an in-memory list of request records behind one mutex, so that threads can append while
 * others read. Readers get counts or copies made under the lock, not references into the list.
 */
#include "devbridge/reqlog.h"

namespace devbridge {

void RequestLog::add(LoggedRequest r) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(r));
}

std::vector<LoggedRequest> RequestLog::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

int64_t RequestLog::count(qv::api::Route route, int status) const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& e : entries_) {
    // Status 0 stands for any status. A record without a route equals no route, so unmatched
    // requests are left out.
    if (e.route == route && (status == 0 || e.status == status)) ++n;
  }
  return n;
}

std::vector<int64_t> RequestLog::partsUploaded(std::string_view uploadId) const {
  std::lock_guard lock(mu_);
  std::vector<int64_t> out;
  for (const auto& e : entries_) {
    if (e.route == qv::api::Route::UploadPart && e.status >= 200 && e.status < 300 &&
        (uploadId.empty() || e.uploadId == uploadId)) {
      out.push_back(e.part);
    }
  }
  return out;
}

void RequestLog::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace devbridge
