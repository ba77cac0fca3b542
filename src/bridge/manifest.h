#pragma once
// The bridge's manifest of a box: every file under a folder, with size,
// modification time and digest. Pull compares it with the local folder;
// verify checks the local folder against it.
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/api/records.h"
#include "bridge/client.h"
#include "core/error.h"

namespace qv {

// GET /api/manifest?box=<box>&path=<path, query-escaped> ("" = the whole
// box), sent once. A missing or null "files" is an empty manifest. Errors of
// the client (bridge answers, transport, decoding) are returned unchanged.
Result<std::vector<Entry>> fetchManifest(Client& client, std::stop_token st, std::string_view box,
                                         std::string_view path);

}  // namespace qv
