#include "bridge/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/jsonutil.h"
#include "platform/paths.h"

namespace qv {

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

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

void applyFile(Config& c, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  ojson j;
  try {
    j = ojson::parse(ss.str());
  } catch (const ojson::exception&) {
    return;
  }
  if (!j.is_object()) return;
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
}

void applyEnv(std::string& field, const char* name) {
  const char* v = std::getenv(name);
  if (v != nullptr && v[0] != '\0') field = v;
}

}  // namespace

Config loadConfig() {
  Config c;
  c.URL = QUORVEL_DEFAULT_URL;
  applyFile(c, configPath());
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
  if (!passcode.empty()) j["passcode"] = passcode;
  return dumpJsonIndented(j);
}

Status saveConfig(const std::string& url, const std::string& token, const std::string& passcode) {
  namespace fs = std::filesystem;
  std::string path = configPath();
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    // Create each missing folder with 0700; existing ones are left alone.
    fs::path cur;
    for (const auto& part : dir) {
      cur /= part;
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
        return err(sysError("mkdir " + cur.string(), errno));
    }
  }
  std::string body = encodeConfig(url, token, passcode);
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());  // created 0600
  if (fd < 0) return err(sysError("open " + path, errno));
  const char* p = body.data();
  size_t left = body.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return err(sysError("write " + path, e));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(sysError("write " + path, e));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(sysError("write " + path, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(sysError("write " + path, e));
  }
  return {};
}

}  // namespace qv
