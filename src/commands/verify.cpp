// verify: compare a local folder (or file) with what the bridge holds, byte
// for byte through SHA-256 digests.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "bridge/client.h"
#include "commands/bridge_commands.h"
#include "core/opts.h"
#include "core/quote.h"
#include "engine/progress.h"
#include "local/hash.h"
#include "local/index.h"
#include "local/local_path.h"
#include "transfer/push_paths.h"

namespace qv {

Status runVerify(std::stop_token st, const Args& args, TransferEnv& env) {
  auto o = parseOpts(args);
  if (!o) return std::unexpected(o.error());
  if (o->positional.size() != 1)
    return err(Error::usage("usage: quorvel verify <folder> [--to <path> | --from <path>]"));
  auto c = env.makeClient();
  if (!c) return std::unexpected(c.error());
  auto sh = (*c)->share(st);
  if (!sh) return std::unexpected(sh.error());

  const std::string root = absolutePath(o->positional[0]);
  // What push sent lives under push's remote prefix in the box "in"; what
  // pull fetched comes from --from of the box "out".
  // The manifest is asked for the folder as the user typed it; only the
  // keys use the trimmed prefix. The one change to a typed --to is push's
  // own: a backslash becomes "/", or a verify after `push --to 'in\2024'`
  // would ask for a folder push never made and find every file missing.
  std::string box = "in";
  std::string prefix;  // of the keys
  std::string asked;   // the manifest's path
  if (!sh->Share.CanUpload || !o->from.empty()) {
    box = "out";
    prefix = LocalPath(root, o->from).prefix();
    asked = o->from;
  } else {
    Result<FileInfo> at = env.fs.statFollow(root);
    prefix = remotePrefix(o->to, root, at && at->type == FileType::folder);
    asked = o->to;
    std::replace(asked.begin(), asked.end(), '\\', '/');
    // No --to: the folder's own name, which has no "/" to trim.
    if (asked.empty()) asked = prefix;
  }
  const RemotePath remotePath(prefix);

  Progress rep(o->jsonOut, env.clock, env.out);
  auto tree = indexTree(env.fs, st, root, o->excludes, rep);
  if (!tree) return std::unexpected(tree.error());
  const std::vector<LocalFile>* const files = &tree->files;
  rep.note("hashing local files");
  hashAll(tree->source, st, tree->files, 8);

  auto manifest = (*c)->manifest(st, box, asked);
  if (!manifest) return std::unexpected(manifest.error());
  // Positions by path, the paths viewed in the manifest; for a path given
  // twice the later entry counts.
  std::unordered_map<std::string_view, uint32_t> byPath;
  byPath.reserve(manifest->size());
  for (uint32_t i = 0; i < manifest->size(); ++i) byPath[manifest->path(i)] = i;

  int64_t verified = 0, differ = 0, missing = 0;
  std::string lines;
  for (const auto& f : *files) {
    const std::string key = remotePath(f.rel);
    auto it = byPath.find(key);
    if (it == byPath.end()) {
      ++missing;
      lines += "missing on bridge: " + escapeControls(key) + "\n";
      continue;
    }
    const Entry e = manifest->entry(it->second);
    if (f.size != e.Size || (e.Sha256 && *e.Sha256 != f.sha)) {
      ++differ;
      lines += "differs: " + escapeControls(key) + "\n";
    } else {
      ++verified;
    }
  }
  rep.result(lines);
  const int64_t bridgeOnly = static_cast<int64_t>(manifest->size()) - verified - differ;
  rep.line(fmt::format(
      "\r\033[K{} verified, {} differ, {} missing on the bridge, {} on the bridge only\n", verified,
      differ, missing, bridgeOnly));
  if (differ + missing > 0) return err(Error::filesNotMatching(differ + missing));
  return {};
}

Status cmdVerify(std::stop_token st, const Args& args) {
  TransferEnv env = processEnv();
  return runVerify(st, args, env);
}

}  // namespace qv
