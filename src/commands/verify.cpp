// verify: compare a local folder (or file) with what the bridge holds, byte
// for byte through SHA-256 digests.
#include <cstdio>
#include <filesystem>
#include <unordered_map>

#include <fmt/format.h>

#include "bridge/client.h"
#include "commands/commands.h"
#include "commands/manifest.h"
#include "core/opts.h"
#include "engine/progress.h"
#include "local/hash.h"
#include "local/index.h"

namespace qv {
namespace {

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
}

}  // namespace

Status cmdVerify(std::stop_token st, const Args& args) {
  auto o = parseOpts(args);
  if (!o) return std::unexpected(o.error());
  if (o->positional.size() != 1)
    return err("usage: quorvel verify <folder> [--to <path> | --from <path>]");
  auto c = newClient();
  if (!c) return std::unexpected(c.error());
  auto sh = (*c)->share(st);
  if (!sh) return std::unexpected(sh.error());

  std::string box = "in";
  std::string prefix = o->to;
  if (!sh->Share.CanUpload || !o->from.empty()) {
    box = "out";
    prefix = o->from;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path abs = fs::absolute(o->positional[0], ec).lexically_normal();
  std::string root = abs.string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (box == "in" && prefix.empty() && fs::is_directory(root, ec))
    prefix = fs::path(root).filename().string();

  Progress rep(o->jsonOut);
  auto files = index(localFileSystem(), st, root, o->excludes, rep);
  if (!files) return std::unexpected(files.error());
  rep.note("hashing local files");
  hashAll(localFileSystem(), st, *files, 8);

  auto manifest = fetchManifest(**c, st, box, prefix);
  if (!manifest) return std::unexpected(manifest.error());
  std::unordered_map<std::string, const Entry*> byPath;
  byPath.reserve(manifest->size());
  for (const auto& e : *manifest) byPath[e.Path] = &e;

  // A prefix made only of "/" names no folder, as in push.
  std::string keyPrefix = trimSlashes(prefix);
  int64_t verified = 0, differ = 0, missing = 0;
  std::string lines;
  for (const auto& f : *files) {
    std::string key = keyPrefix.empty() ? f.rel : keyPrefix + "/" + f.rel;
    auto it = byPath.find(key);
    if (it == byPath.end()) {
      ++missing;
      lines += "missing on bridge: " + key + "\n";
      continue;
    }
    const Entry& e = *it->second;
    if (f.size != e.Size || (e.Sha256 && *e.Sha256 != f.sha)) {
      ++differ;
      lines += "differs: " + key + "\n";
    } else {
      ++verified;
    }
  }
  out(lines);
  std::fflush(stdout);
  int64_t bridgeOnly = static_cast<int64_t>(manifest->size()) - verified - differ;
  std::string summary = fmt::format(
      "\r\033[K{} verified, {} differ, {} missing on the bridge, {} on the bridge only\n", verified,
      differ, missing, bridgeOnly);
  std::fwrite(summary.data(), 1, summary.size(), stderr);
  if (differ + missing > 0)
    return errf("transfer finished with {} files not matching", differ + missing);
  return {};
}

}  // namespace qv
