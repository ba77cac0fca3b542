// Remote paths of a push and the plan requests that learn what the bridge
// lacks.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "transfer/push.h"

namespace qv {

std::string RemotePath::operator()(std::string_view rel) const {
  if (prefix_.empty()) return std::string(rel);
  std::string s;
  s.reserve(prefix_.size() + 1 + rel.size());
  s += prefix_;
  s += '/';
  s += rel;
  return s;
}

std::string remotePrefix(const std::string& to, const std::string& absPath, bool isFolder) {
  std::string p = to;
  if (p.empty() && isFolder) {
    // The folder's own name; a root ("/") has none.
    std::string_view a = absPath;
    while (!a.empty() && a.back() == '/') a.remove_suffix(1);
    size_t slash = a.rfind('/');
    p = std::string(slash == std::string_view::npos ? a : a.substr(slash + 1));
  }
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t b = p.find_first_not_of('/');
  if (b == std::string::npos) return "";
  size_t e = p.find_last_not_of('/');
  return p.substr(b, e - b + 1);
}

namespace {

// What one answer says about the files of its chunk.
struct ChunkMarks {
  std::vector<char> have, missing;  // per file of the chunk: already named
};

// The chunk's files as the request names them: views, no copies.
std::vector<PlanFileRef> planRequest(const std::vector<LocalFile>& files,
                                     const std::vector<std::string>& remotes, size_t from,
                                     size_t to) {
  std::vector<PlanFileRef> req;
  req.reserve(to - from);
  for (size_t i = from; i < to; ++i) {
    std::optional<std::string_view> sha;
    if (!files[i].sha.empty()) sha = files[i].sha;
    req.push_back({remotes[i], sha, files[i].size});
  }
  return req;
}

}  // namespace

Result<PushPlan> planPush(std::stop_token st, Client& client, const std::vector<LocalFile>& files,
                          const std::vector<std::string>& remotes, size_t chunkFiles) {
  PushPlan plan;
  if (chunkFiles == 0) chunkFiles = 1;
  // An answer names paths of its own chunk only, so the path table (remote
  // path to position in the index) covers one chunk at a time: small enough
  // to stay in cache, and no table of the whole index beside the index.
  std::unordered_map<std::string_view, size_t> table;
  for (size_t from = 0; from < files.size(); from += chunkFiles) {
    const size_t to = std::min(files.size(), from + chunkFiles);
    Result<PlanResp> ans = client.plan(st, planRequest(files, remotes, from, to));
    if (!ans) return std::unexpected(ans.error());

    table.clear();
    table.reserve(to - from);
    for (size_t i = from; i < to; ++i) table.emplace(remotes[i], i);
    // Each path once per list.
    ChunkMarks marks{std::vector<char>(to - from), std::vector<char>(to - from)};
    auto lookup = [&](const std::string& path) -> std::optional<size_t> {
      auto it = table.find(path);
      if (it == table.end()) return std::nullopt;
      return it->second;
    };
    for (const std::string& p : ans->Have) {
      auto i = lookup(p);
      if (!i || marks.have[*i - from]) continue;
      marks.have[*i - from] = 1;
      plan.haveBytes += files[*i].size;
    }
    for (const MissingFile& m : ans->Missing) {
      auto i = lookup(m.Path);
      if (!i || marks.missing[*i - from]) continue;
      marks.missing[*i - from] = 1;
      plan.toSend.push_back(*i);
      plan.sendBytes += files[*i].size;
    }
  }
  return plan;
}

}  // namespace qv
