#include "bridge/manifest.h"

#include "core/textutil.h"

namespace qv {

std::string manifestPath(std::string_view box, std::string_view path) {
  std::string p = "/api/manifest?box=";
  p += box;
  p += "&path=";
  p += queryEscape(path);
  return p;
}

Result<std::vector<Entry>> fetchManifest(Client& client, std::stop_token st, std::string_view box,
                                         std::string_view path) {
  json answer;
  if (auto s = client.json(st, "GET", manifestPath(box, path), std::nullopt, &answer); !s)
    return std::unexpected(s.error());
  return decodeEntries(answer, "files");
}

}  // namespace qv
