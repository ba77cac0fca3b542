/*
 * Turns one body-less GET through the client into the list of file entries under a box's path.
 */
#include "bridge/manifest.h"

#include "bridge/api/routes.h"

namespace qv {

Result<std::vector<Entry>> fetchManifest(Client& client, std::stop_token st, std::string_view box,
                                         std::string_view path) {
  json answer;
  // A failed call's error passes on unchanged, before answer is decoded.
  if (auto s = client.json(st, "GET", api::manifestPath(box, path), std::nullopt, &answer); !s)
    return std::unexpected(s.error());
  return decodeManifestResp(answer).Files;
}

}  // namespace qv
