/*
 * Resolves the account settings in layers and writes them back to disk. loadConfig starts from the
 * built-in URL, then applyFile and applyEnv overwrite single fields, so a later layer wins field
 * by field. saveConfig writes to the same configPath that loading reads, using the keys applyFile
 * looks for. Loading passes over failures in silence, while saving reports them.
 */
#include "bridge/config.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/jsonutil.h"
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

// The text is read and parsed in full before a field is touched, so a read error halfway or broken
// JSON leaves c unchanged.
void applyFile(Config& c, FileSystem& fs, const std::string& path) {
  Result<std::unique_ptr<File>> in = fs.open(path, OpenMode::read);
  if (!in) return;
  std::string text;
  char buf[4096];
  for (;;) {
    Result<size_t> n = (*in)->read(buf, sizeof buf);
    if (!n) return;
    if (*n == 0) break;
    text.append(buf, *n);
  }
  ojson j;
  try {
    j = ojson::parse(text);
  } catch (const ojson::exception&) {
    return;
  }
  if (!j.is_object()) return;
  // Keys in document order; a key matches its field regardless of case, and
  // one of another type (a number, null) leaves the field as it was.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) continue;
    std::string v = it.value().get<std::string>();
    // For keys that differ only in case the later one wins: {"url": "a", "URL": "b"} gives "b". An
    // empty string here does replace the field, unlike in applyEnv.
    if (equalFold(it.key(), "url"))
      c.URL = v;
    else if (equalFold(it.key(), "token"))
      c.Token = v;
    else if (equalFold(it.key(), "passcode"))
      c.Passcode = v;
  }
}

// A variable set to nothing counts as unset, so the environment cannot clear a passcode that the
// file holds.
void applyEnv(std::string& field, const char* name) {
  const char* v = std::getenv(name);
  if (v != nullptr && v[0] != '\0') field = v;
}

}  // namespace

// Trailing slashes of the URL go last, whichever layer it came from, because Client::req appends
// paths that begin with a slash.
Config loadConfig() {
  Config c;
  c.URL = QUORVEL_DEFAULT_URL;
  applyFile(c, localFileSystem(), configPath());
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
  std::string path = configPath();
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    // Create each missing folder with 0700; existing ones are left alone.
    std::filesystem::path cur;
    // cur grows by one part per round, for example /home, /home/u, /home/u/.config, so parents
    // exist before their children.
    for (const auto& part : dir) {
      cur /= part;
      if (Status s = fs.makeFolder(cur.string(), 0700); !s && s.error().sysErrno() != EEXIST)
        return s;
    }
  }
  std::string body = encodeConfig(url, token, passcode);
  // Every failure names the config file, not the temp file beside it.
  auto failed = [&](const Error& e) { return err(sysError("write " + path, e.sysErrno())); };
  // The temp file sits in the target's folder, so the final replace stays within one file system.
  Result<std::unique_ptr<File>> f = fs.createTemp(path + ".tmp-");  // created 0600
  if (!f) return err(sysError("open " + path, f.error().sysErrno()));
  File& tmp = **f;
  // Copied because the path is still needed for the removal after the handle is gone.
  const std::string tmpPath = tmp.path();
  // Each step runs only if the one before succeeded, so s keeps the first error. Syncing before
  // the replace puts the data on disk before the real name points to it.
  Status s = tmp.writeAll(body.data(), body.size());
  if (s) s = tmp.setPermissions(0600);
  if (s) s = tmp.sync();
  if (s) s = tmp.close();
  if (s) s = fs.replace(tmpPath, path);
  if (!s) {
    // Releases the file before removing it, as some systems refuse to delete an open one; tmp must
    // not be used after this.
    f->reset();
    (void)fs.remove(tmpPath);
    return failed(s.error());
  }
  return {};
}

}  // namespace qv
