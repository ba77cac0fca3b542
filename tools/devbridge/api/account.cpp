// Account routes: the share record, the done reports, the client's version
// and its builds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "bridge/api/headers.h"
#include "build_info.h"
#include "devbridge/api/handlers.h"
#include "devbridge/store/paths.h"

namespace devbridge {

void handleShare(Exchange& x) {
  AccountState& a = x.account();
  qv::ShareResp r;
  r.Share = a.share();
  {
    std::lock_guard lock(a.mu);
    r.Share.UsedBytes = a.usedBytes;
    r.Share.Files = a.files;
    r.Share.DownloadedBytes = a.downloadedBytes;
  }
  r.Share.CanUpload = canUpload(a.share());
  r.Share.CanDownload = canDownload(a.share());
  r.Credential = {"cred-" + a.id(), a.acct.label};
  sendJson(x, 200, qv::encodeShareResp(r));
}

// The report is kept as it came; a body that is not a JSON object counts
// nothing and is no error (the client does not read the answer).
void handleDone(Exchange& x) {
  DoneReport d;
  d.route = x.route;
  d.account = x.account().id();
  d.body = x.req.body;
  if (auto j = qv::parseJsonPrefix(x.req.body)) {
    const qv::DoneReq r = qv::decodeDoneReq(*j);
    d.bytes = r.Bytes;
    d.files = r.Files;
  }
  {
    std::lock_guard lock(x.state.doneMu);
    x.state.done.push_back(std::move(d));
  }
  sendJson(x, 200, qv::encodeDoneResp({true}));
}

void handleCli(Exchange& x) {
  const Options& o = x.state.opts;
  qv::CliResp r{o.cliVersion, o.buildsBase};
  if (r.Version.empty() && !o.buildsDir.empty()) {
    std::ifstream in(o.buildsDir / "version");
    std::string v;
    if (in >> v) r.Version = v;
  }
  if (r.Version.empty()) r.Version = qv::kVersion;
  if (r.Base.empty()) r.Base = fmt::format("{}{}", x.state.url(), qv::api::kBuildsPrefix);
  sendJson(x, 200, qv::encodeCliResp(r));
}

void handleBuild(Exchange& x) {
  const Options& o = x.state.opts;
  std::string name = x.req.matches.size() > 1 ? x.req.matches[1] : "";
  if (o.buildsDir.empty() || !checkPath(name) || name.find('/') != std::string::npos)
    return sendError(x, 404, "no such build");
  std::filesystem::path p = o.buildsDir / name;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  struct ::stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return sendError(x, 404, "no such build");
  }
  sendFile(x, 200, fd, 0, st.st_size, qv::api::media::kOctetStream);
}

}  // namespace devbridge
