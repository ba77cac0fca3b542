// Self-update: fetch the newest build from the bridge and put it in place of
// the running executable, after checking that it is whole, runs on this
// machine and matches the digest the bridge publishes beside it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "bridge/api/routes.h"
#include "bridge/client.h"
#include "bridge/config.h"
#include "bridge/http.h"
#include "build_info.h"
#include "commands/commands.h"
#include "commands/update_check.h"
#include "core/jsonutil.h"
#include "core/sha256.h"
#include "core/textutil.h"
#include "core/units.h"
#include "platform/paths.h"
#include "platform/sysinfo.h"

namespace qv {
namespace {

// A build is an executable of a few megabytes (tens with debug data); a
// body past this bound is no build, and fetching on would only fill the disk.
constexpr int64_t kMaxBuildBytes = int64_t{256} << 20;

bool isHttps(const std::string& url) {
  auto u = parseUrl(url);
  return u && u->scheme == "https";
}

void say(const std::string& a, const std::string& b) {
  std::string line = a + " " + b + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Streams the body into path (created 0755, truncated), hashing it. Returns
// the digest and the byte count.
Result<std::pair<std::string, int64_t>> download(HttpResponse& resp, const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return err(sysError("open " + path, errno));
  Sha256 h;
  int64_t total = 0;
  char buf[1 << 16];
  for (;;) {
    auto r = resp.read(buf, sizeof buf);
    if (!r) {
      ::close(fd);
      return std::unexpected(r.error());
    }
    if (*r == 0) break;
    if (total + static_cast<int64_t>(*r) > kMaxBuildBytes) {
      ::close(fd);
      return errf("the build is larger than {}: not a build of this program",
                  fmtBytes(kMaxBuildBytes));
    }
    h.update(buf, *r);
    for (size_t off = 0; off < *r;) {
      ssize_t w = ::write(fd, buf + off, *r - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return err(sysError("write " + path, e));
      }
      off += static_cast<size_t>(w);
    }
    total += static_cast<int64_t>(*r);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return err(sysError("write " + path, errno));
  return std::make_pair(h.hexDigest(), total);
}

// The digest published at url: the first word of the answer, or empty when
// the bridge publishes none (404).
Result<std::optional<std::string>> publishedDigest(HttpClient& http, const std::string& url) {
  HttpRequest rq;
  rq.url = url;
  auto resp = http.send({}, std::move(rq));
  if (!resp) return std::unexpected(resp.error());
  if ((*resp)->status() == 404) return std::optional<std::string>();
  if ((*resp)->status() != 200)
    return errf("cannot fetch the build's digest: HTTP {}", (*resp)->status());
  auto body = (*resp)->readAll(4096);
  if (!body) return std::unexpected(body.error());
  std::string_view t = trimSpace(*body);
  size_t end = t.find_first_of(" \t\r\n");
  return std::optional<std::string>(std::string(t.substr(0, end)));
}

}  // namespace

// An interrupt does not cut an update's requests short: the token goes unused.
Status cmdUpdate(std::stop_token, const Args&) {
  Config cfg = loadConfig();
  say("fetching the newest version from", cfg.URL);
  if (!isHttps(cfg.URL))
    return errf("refusing to update from {}: the bridge URL must be https", cfg.URL);

  HttpClient http;  // plain requests: no token, no passcode, no client headers
  HttpRequest vr;
  vr.url = cfg.URL + api::cliPath();
  auto vresp = http.send({}, std::move(vr));
  if (!vresp) return std::unexpected(vresp.error());
  auto vj = decodeJsonBody(**vresp, 1 << 20);
  if (!vj) return std::unexpected(vj.error());
  auto [version, base] = decodeCliResp(*vj);
  vresp->reset();

  if (version == kVersion) {
    say("already up to date:", kVersion);
    return {};
  }
  std::string asset = assetName();
  auto exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  std::string url = base + asset;
  if (!isHttps(url)) return errf("refusing to download {}: not an https URL", url);

  HttpRequest br;
  br.url = url;
  br.acceptGzip = false;  // the announced length must be the file's length
  auto bresp = http.send({}, std::move(br));
  if (!bresp) return std::unexpected(bresp.error());
  if ((*bresp)->status() != 200) return errf("no build for {}", asset);
  int64_t announced = -1;
  if (std::string cl = (*bresp)->header("Content-Length"); !cl.empty()) {
    try {
      announced = std::stoll(cl);
    } catch (...) {
      announced = -1;
    }
  }

  if (announced > kMaxBuildBytes)
    return errf("the build {} is larger than {}: not a build of this program", asset,
                fmtBytes(kMaxBuildBytes));

  const std::string fresh = *exe + ".new";
  auto got = download(**bresp, fresh);
  bresp->reset();
  auto reject = [&](Error e) -> Status {
    ::unlink(fresh.c_str());
    return std::unexpected(std::move(e));
  };
  if (!got) return reject(got.error());
  auto [digest, size] = *got;
  if (announced >= 0 && size != announced)
    return reject(Error(
        fmt::format("the download of {} is incomplete: {} of {} bytes", asset, size, announced)));
  if (auto s = checkExecutable(fresh); !s) return reject(s.error());
  auto pub = publishedDigest(http, url + ".sha256");
  if (!pub) return reject(pub.error());
  if (*pub && **pub != digest)
    return reject(
        Error(fmt::format("the download of {} does not match its published digest", asset)));

  std::rename(exe->c_str(), (*exe + ".old").c_str());  // may fail; the next rename decides
  if (std::rename(fresh.c_str(), exe->c_str()) != 0) return err(sysError("rename " + fresh, errno));
  say("updated to", version);
  return {};
}

}  // namespace qv
