#include "bridge/config.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/jsonutil.h"
#include "platform/own_file.h"
#include "platform/paths.h"

namespace qv {

// With neither folder known, base stays empty and the path is relative to the working directory.
std::string configPath() {
  std::string base;
  if (auto c = userConfigDir()) {
    base = *c + "/";
  } else if (auto h = userHomeDir()) {
    base = *h + "/";
  }
  return base + "quorvel/config.json";
}

namespace {

// Equal sizes are checked first so that b[i] stays in range; the casts matter because std::tolower
// is undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The folder part of configPath(): everything before its last "/".
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The folders from the first below the root down to dir itself ("/a",
// "/a/b" for "/a/b"). The root ("/", "C:", "//server/share") is never
// made. Plain string work: on Windows a std::filesystem::path made from
// UTF-8 text is read in the ANSI code page and mangles every non-ASCII name.
std::vector<std::string> foldersOnTheWay(const std::string& dir) {
  size_t root = 0;
  if (dir.size() >= 2 && dir[0] == '/' && dir[1] == '/') {
    // "//server/share": up to the slash after the share's name.
    int slashes = 0;
    for (root = 2; root < dir.size(); ++root)
      if (dir[root] == '/' && ++slashes == 2) break;
  } else if (dir.size() >= 2 && dir[1] == ':') {
    root = 2;
  }
  std::vector<std::string> out;
  for (size_t i = root + 1; i < dir.size(); ++i)
    if (dir[i] == '/' && dir[i - 1] != '/') out.push_back(dir.substr(0, i));
  if (dir.size() > root) out.push_back(dir);
  return out;
}

// The file steers where the token goes: read only what passes readOwnFile.
Status applyFile(Config& c, const std::string& path) {
  auto text = readOwnFile(folderOf(path), path.substr(path.rfind('/') + 1), kMaxConfigBytes);
  if (!text) return std::unexpected(text.error().wrap("configuration not read: "));
  if (!*text) return {};  // no file (or none the system lets us read): the defaults stand
  ojson j;
  try {
    j = ojson::parse(**text);
  } catch (const ojson::exception&) {
    return {};
  }
  if (!j.is_object()) return {};
  // Keys in document order; a key matches its field regardless of case, and
  // one of another type (a number, null) leaves the field as it was.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) continue;
    std::string v = it.value().get<std::string>();
    if (equalFold(it.key(), "url"))
      c.URL = v;
    else if (equalFold(it.key(), "token"))
      c.Token = v;
    else if (equalFold(it.key(), "passcode"))
      c.Passcode = v;
  }
  return {};
}

// A variable set to nothing counts as unset, so the environment cannot clear a passcode that the
// file holds.
void applyEnv(std::string& field, const char* name) {
  const char* v = std::getenv(name);
  if (v != nullptr && v[0] != '\0') field = v;
}

}  // namespace

Result<Config> loadConfig() {
  Config c;
  c.URL = QUORVEL_DEFAULT_URL;
  if (Status s = applyFile(c, configPath()); !s) return std::unexpected(s.error());
  applyEnv(c.URL, "QUORVEL_URL");
  applyEnv(c.Token, "QUORVEL_TOKEN");
  applyEnv(c.Passcode, "QUORVEL_PASSCODE");
  while (!c.URL.empty() && c.URL.back() == '/') c.URL.pop_back();
  return c;
}

std::string encodeConfig(const std::string& url, const std::string& token,
                         const std::string& passcode) {
  ojson j = ojson::object();
  j["url"] = url;
  j["token"] = token;
  // Loading a file without the key leaves the passcode empty, so nothing is lost by omitting it.
  if (!passcode.empty()) j["passcode"] = passcode;
  return dumpJsonIndented(j);
}

Status saveConfig(FileSystem& fs, const std::string& url, const std::string& token,
                  const std::string& passcode) {
  const std::string path = configPath();
  const std::string dir = folderOf(path);
  // Each missing folder is made 0700; existing ones are kept, but the
  // config folder itself must be this user's alone.
  for (const std::string& f : foldersOnTheWay(dir)) {
    if (Status s = fs.makeFolder(f, 0700); !s && s.error().sysErrno() != EEXIST) return s;
  }
  if (!dir.empty()) {
    if (Status s = keepFolderOwn(dir); !s)
      return std::unexpected(s.error().wrap("configuration not saved: "));
  }
  std::string body = encodeConfig(url, token, passcode);
  // Every failure names the config file, not the temp file beside it.
  auto failed = [&](const Error& e) { return err(sysError("write " + path, e.sysErrno())); };
  Result<std::unique_ptr<File>> f = fs.createTemp(path + ".tmp-");  // created 0600
  if (!f) return err(sysError("open " + path, f.error().sysErrno()));
  File& tmp = **f;
  const std::string tmpPath = tmp.path();
  Status s = tmp.writeAll(body.data(), body.size());
  if (s) s = tmp.setPermissions(0600);
  if (s) s = tmp.sync();
  if (s) s = tmp.close();
  if (s) s = fs.replace(tmpPath, path);
  if (!s) {
    f->reset();
    (void)fs.remove(tmpPath);
    return failed(s.error());
  }
  return {};
}

}  // namespace qv
