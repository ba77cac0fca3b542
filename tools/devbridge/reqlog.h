#pragma once
// What the server saw: one record per answered request, in the order the
// answers ended, so tests can assert "no batch was sent" or "only parts 3
// and 4 were uploaded".
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/api/routes.h"

namespace devbridge {

struct LoggedRequest {
  std::string method;
  std::string path;                     // without the query
  std::string query;                    // as received
  std::optional<qv::api::Route> route;  // none when no route matched
  std::string account;                  // the share id of the token; "" when none
  int status = 0;
  int64_t bytesIn = 0;    // request body bytes read
  int64_t bytesOut = 0;   // response body bytes written
  bool completed = true;  // false when the answer was cut off
  std::string uploadId;   // upload routes with an id
  int64_t part = -1;      // upload/part: the part number
  int64_t files = 0;      // upload/batch: files stored; download/batch: files in the stream
  double millis = 0;
};

class RequestLog {
 public:
  void add(LoggedRequest r);
  std::vector<LoggedRequest> entries() const;
  // Requests of a route, optionally only those with a given status.
  int64_t count(qv::api::Route route, int status = 0) const;
  // Part numbers of the upload/part requests answered with 2xx, in order.
  std::vector<int64_t> partsUploaded(std::string_view uploadId = "") const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<LoggedRequest> entries_;  // guarded by mu_
};

}  // namespace devbridge
