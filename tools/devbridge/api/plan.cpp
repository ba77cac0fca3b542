// The upload plan: which of the offered files the in box lacks, and which
// of those have an upload in progress to resume.
#include <map>
#include <optional>
#include <set>

#include "devbridge/api/handlers.h"
#include "devbridge/api/params.h"
#include "devbridge/store/box_folder.h"
#include "devbridge/store/paths.h"

namespace devbridge {

void handlePlan(Exchange& x) {
  AccountState& a = x.account();
  if (!canUpload(a.share())) return sendError(x, 403, "this bridge does not receive files");
  auto body = jsonBody(x.req);
  if (!body) return sendError(x, 400, body.error().message());
  auto req = qv::decodePlanReq(*body);
  if (!req) return sendError(x, 400, req.error().message());
  qv::PlanResp ans;
  ans.Limits = a.share().Limits;
  std::set<std::string> seen;
  // The in box opened once for all paths (none yet: nothing is held); the
  // open uploads read once, at the first path the box lacks.
  std::shared_ptr<BoxFolder> inBox = x.state.store->openBox(a.id(), Box::in).value_or(nullptr);
  std::optional<std::map<std::string, std::vector<UploadState>>> open;
  for (const qv::PlanFile& f : req->Files) {
    const std::string& path = f.Path;
    const std::string sha = f.Sha256.value_or("");
    if (auto st = checkPath(path); !st) return sendError(x, 400, st.error().message());
    if (!seen.insert(path).second) continue;  // each path answered once
    // The digest is looked at (and computed when no record holds it) only
    // when the size already matches.
    if (f.Size >= 0 && inBox && inBox->sizeOf(path) == f.Size) {
      bool same = sha.empty();
      if (!same) {
        auto held = inBox->stat(path, true);
        same = held && held->size == f.Size && held->sha256 == sha;
      }
      if (same) {
        ans.Have.push_back(path);
        continue;
      }
    }
    ans.Missing.push_back({path, f.Size});
    if (!open) open = x.state.uploads->openByPath(a.id());
    auto ups = open->find(path);
    if (ups == open->end()) continue;
    for (const auto& u : ups->second) {
      if (u.size != f.Size || (!sha.empty() && u.sha256 != sha)) continue;
      ans.Resumable.push_back({path, u.id, x.state.uploads->partsDone(a.id(), u)});
    }
  }
  sendJson(x, 200, qv::encodePlanResp(ans));
}

}  // namespace devbridge
