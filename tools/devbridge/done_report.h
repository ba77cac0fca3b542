#pragma once
// A client's report that an upload or a download is done, as the local
// bridge received it: the done route's handler records it, tests read it
// back through the server (server.h).
#include <cstdint>
#include <string>

#include "bridge/api/routes.h"

namespace devbridge {

// A done report as received.
struct DoneReport {
  qv::api::Route route;  // UploadDone or DownloadDone
  std::string account;   // share id
  int64_t bytes = 0;
  int64_t files = 0;
  std::string body;
};

}  // namespace devbridge
