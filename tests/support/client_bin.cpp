/*
 * Finds the client program under test through the environment and turns a forked child into it.
 * The path's ending marks a Windows build and the file's ELF header an arm64 one; asset name, file
 * name, configuration path and the need for a launcher follow from these. Nothing is cached, so
 * each question reads the environment, and some the file, again.
 */
#include "support/client_bin.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/tempdir.h"

namespace qvtest {

std::string clientPath() {
  if (const char* c = std::getenv("QUORVEL_E2E_CLIENT"); c && *c) return c;
  return QUORVEL_BIN;
}

std::vector<std::string> clientLauncher() {
  std::vector<std::string> words;
  if (const char* l = std::getenv("QUORVEL_E2E_LAUNCHER"); l && *l) {
    std::istringstream in(l);
    // Splits at white space and knows no quoting: "wine --flag" gives two words.
    for (std::string w; in >> w;) words.push_back(w);
  }
  return words;
}

bool clientIsWindows() {
  return clientPath().ends_with(".exe");
}

namespace {

// The machine an ELF file is for (e_machine: 62 x86-64, 183 AArch64), 0
// for anything else. Raw calls only: it also runs in a forked child.
int elfMachine(const char* path) {
  unsigned char head[20] = {};
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  // A file shorter than 20 bytes counts as no ELF. The literal is in two pieces because "\x7fE"
  // would read the E as another hex digit.
  if (n != sizeof head || std::memcmp(head,
                                      "\x7f"
                                      "ELF",
                                      4) != 0)
    return 0;
  // Low byte first: bytes 183 and 0 give 183.
  return head[18] | head[19] << 8;
}

bool clientIsArm64() {
  return elfMachine(clientPath().c_str()) == 183;
}

// A program this machine cannot run by itself: a Windows build, or an ELF
// for another machine than the tests' own.
bool needsLauncher(const std::string& path) {
  if (path.ends_with(".exe")) return true;
  const int m = elfMachine(path.c_str());
  // 0 (a script, or a file that can't be read) means no launcher, so execvp itself meets any
  // error.
  return m != 0 && m != elfMachine("/proc/self/exe");
}

}  // namespace

std::string clientAsset() {
  if (clientIsWindows()) return "quorvel-windows-amd64.exe";
  return clientIsArm64() ? "quorvel-linux-arm64" : "quorvel-linux-amd64";
}

std::string clientFileName() {
  return clientIsWindows() ? "quorvel.exe" : "quorvel";
}

std::string otherExecutable() {
  if (clientIsWindows() || clientIsArm64()) return readFile(clientPath()) + "another build";
  return readFile("/bin/true");
}

ConfigFile clientConfigFile(const std::string& cfgHome) {
  if (!clientIsWindows()) {
    const std::string p = cfgHome + "/quorvel/config.json";
    return {p, p};
  }
  const char* prefix = std::getenv("WINEPREFIX");
  const char* home = std::getenv("HOME");
  // An empty WINEPREFIX counts as unset: HOME=/root then gives /root/.wine.
  const std::string root = prefix && *prefix ? prefix : std::string(home ? home : "") + "/.wine";
  const char* u = std::getenv("USER");
  const std::string user = u && *u ? u : "root";
  const std::string rel = "users/" + user + "/AppData/Roaming/quorvel/config.json";
  std::string shown = "C:\\" + rel;  // as Windows writes paths
  std::replace(shown.begin(), shown.end(), '/', '\\');
  return {root + "/drive_c/" + rel, shown};
}

void mapConfigHome(std::map<std::string, std::string>& env) {
  if (!clientIsWindows()) return;
  if (auto x = env.find("XDG_CONFIG_HOME"); x != env.end() && !env.contains("APPDATA"))
    env["APPDATA"] = x->second;
}

void execProgram(const std::string& path, const std::vector<std::string>& args) {
  const std::vector<std::string> launcher =
      needsLauncher(path) ? clientLauncher() : std::vector<std::string>();
  // Borrows the strings' own memory, so launcher, path and args must stay unchanged until execvp.
  std::vector<char*> argv;
  for (const auto& w : launcher) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  // Not exit(), which would run the parent's exit handlers and flush its copied buffers in the
  // child.
  _exit(127);
}

void execClient(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
  mapConfigHome(env);
  // Before clientPath() and clientLauncher() are read, so env can change those too.
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  execProgram(clientPath(), args);
}

}  // namespace qvtest
