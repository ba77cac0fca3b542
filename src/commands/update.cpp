// Self-update: fetch the newest build from the bridge and put it in place of
// the running executable, after checking that it is whole, runs on this
// machine, matches the digest the bridge publishes beside it and carries the
// signature of the release key this build trusts. A build that trusts no key
// refuses to update at all: whoever controls the bridge controls the build
// and its digest alike, and only the signature tells them apart.
#include <memory>

#include <fmt/format.h>

#include "bridge/api/routes.h"
#include "bridge/client.h"
#include "bridge/config.h"
#include "bridge/http.h"
#include "bridge/url.h"
#include "build_info.h"
#include "commands/commands.h"
#include "commands/update.h"
#include "commands/update_check.h"
#include "commands/update_owner.h"
#include "commands/update_signature.h"
#include "core/jsonutil.h"
#include "core/quote.h"
#include "core/textutil.h"
#include "core/units.h"
#include "hash/sha256.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/self_install.h"
#include "platform/shown_path.h"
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

// Streams the body into f, hashing it, and closes f with mode 0755. Returns
// the digest and the byte count.
Result<std::pair<std::string, int64_t>> download(HttpResponse& resp, std::unique_ptr<File> f) {
  const std::string path = f->path();
  Sha256 h;
  int64_t total = 0;
  char buf[1 << 16];
  for (;;) {
    auto r = resp.read(buf, sizeof buf);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) break;
    if (total + static_cast<int64_t>(*r) > kMaxBuildBytes)
      return errf("the build is larger than {}: not a build of this program",
                  fmtBytes(kMaxBuildBytes));
    h.update(buf, *r);
    if (Status s = f->writeAll(buf, *r); !s) return std::unexpected(s.error());
    total += static_cast<int64_t>(*r);
  }
  Status s = f->setPermissions(0755);
  if (s) s = f->sync();
  if (s) s = f->close();
  if (!s) return err(sysError("write " + shownPath(path), s.error().sysErrno()));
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

// A signature is 64 bytes; an answer far longer is none, and is not read
// to its end.
constexpr size_t kMaxSignatureBytes = 512;

// The signature published at url, or none when the bridge has none (404).
Result<std::optional<std::string>> publishedSignature(HttpClient& http, const std::string& url,
                                                      const std::string& asset) {
  HttpRequest rq;
  rq.url = url;
  auto resp = http.send({}, std::move(rq));
  if (!resp) return std::unexpected(resp.error());
  if ((*resp)->status() == 404) return std::optional<std::string>();
  if ((*resp)->status() != 200)
    return errf("cannot fetch the signature of {}: HTTP {}: refusing to install it", asset,
                (*resp)->status());
  std::string sig;
  char buf[kMaxSignatureBytes + 1];
  for (;;) {
    auto r = (*resp)->read(buf, sizeof buf);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) break;
    sig.append(buf, *r);
    if (sig.size() > kMaxSignatureBytes)
      return errf(
          "the signature of {} is malformed (over {} bytes where an Ed25519 signature has {}): "
          "refusing to install it",
          asset, kMaxSignatureBytes, kSignatureBytes);
  }
  return std::optional<std::string>(std::move(sig));
}

}  // namespace

Status runUpdate(const std::string& baseUrl, UpdateEnv& env) {
  FileSystem& fs = env.fs;
  // The bridge's words (its version, its build address) are escaped on the
  // way to the terminal.
  auto say = [&](const std::string& a, const std::string& b) {
    env.out.out(a + " " + escapeControls(b) + "\n");
  };
  if (auto owned = refuseManagedCopy(env.exe); !owned) return owned;
  if (env.releaseKey.empty())
    return errf(
        "this build trusts no release key, so it cannot tell a genuine update from a program "
        "that the bridge serves in its place: refusing to update. Ask your organisation for a "
        "signed release of quorvel and install that instead");
  say("fetching the newest version from", baseUrl);
  if (!isHttps(baseUrl))
    return errf("refusing to update from {}: the bridge URL must be https", baseUrl);

  HttpClient http(env.http);  // plain requests: no token, no passcode, no client headers
  HttpRequest vr;
  vr.url = baseUrl + api::target<api::Route::Cli>().path;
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
  std::string exe = env.exe;
  if (exe.empty()) {
    auto running = executablePath();
    if (!running) return std::unexpected(running.error());
    exe = *running;
  }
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

  // A name of its own, made fresh (O_EXCL) in the executable's folder, so
  // that the final move stays within one file system: a file or link that
  // someone planted under a name known in advance can neither redirect the
  // write nor share its inode. What an earlier update left under such a
  // name (killed while downloading) goes first.
  removeStaleDownloads(fs, exe);
  auto made = fs.createTemp(downloadPrefix(exe));
  if (!made) return std::unexpected(made.error());
  const std::string fresh = (*made)->path();
  auto got = download(**bresp, std::move(*made));
  bresp->reset();
  auto reject = [&](Error e) -> Status {
    (void)fs.remove(fresh);
    return std::unexpected(std::move(e));
  };
  if (!got) return reject(got.error());
  auto [digest, size] = *got;
  if (announced >= 0 && size != announced)
    return reject(Error(
        fmt::format("the download of {} is incomplete: {} of {} bytes", asset, size, announced)));
  if (auto s = checkExecutable(fs, fresh); !s) return reject(s.error());
  auto pub = publishedDigest(http, url + ".sha256");
  if (!pub) return reject(pub.error());
  if (*pub && **pub != digest)
    return reject(
        Error(fmt::format("the download of {} does not match its published digest", asset)));
  // Checked last, on a download that is otherwise sound, so that what is
  // refused here is refused for its signature alone.
  auto sig = publishedSignature(http, url + ".sig", asset);
  if (!sig) return reject(sig.error());
  if (!*sig)
    return reject(
        Error(fmt::format("the download of {} has no signature: refusing to install it", asset)));
  if (auto s = checkReleaseSignature(env.releaseKey, asset, digest, **sig); !s)
    return reject(s.error());

  if (auto s = installExecutable(fs, fresh, exe); !s) return s;
  say("updated to", version);
  return {};
}

// An interrupt does not cut an update's requests short: the token goes unused.
Status cmdUpdate(std::stop_token, const Args&) {
  UpdateEnv env{localFileSystem(), "", {}, stdConsole()};
  Result<Config> cfg = loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  return runUpdate(cfg->URL, env);
}

}  // namespace qv
