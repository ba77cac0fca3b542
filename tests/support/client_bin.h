#pragma once
// The client that the end-to-end tests start as a process. By default the
// one built beside the tests; QUORVEL_E2E_CLIENT names another build (the
// Windows .exe, say) and QUORVEL_E2E_LAUNCHER the program that runs it
// ("wine"), so that the same tests run that build against the local bridge.
#include <map>
#include <string>
#include <vector>

namespace qvtest {

std::string clientPath();
// The launcher's words, each one; empty when the client runs by itself.
std::vector<std::string> clientLauncher();
// True when the client under test is a Windows build.
bool clientIsWindows();
// The build's asset name, as update fetches it.
std::string clientAsset();
// The name an installed client has in a folder ("quorvel" or "quorvel.exe").
std::string clientFileName();
// Bytes of another executable of the client's system, for update to
// install: /bin/true, or for a client of another system (Windows, arm64)
// the client itself with bytes after its end (still a sound executable,
// and not the same file).
std::string otherExecutable();

// Where the client under test keeps its configuration when the test points
// XDG_CONFIG_HOME at cfgHome: that folder's quorvel/config.json on Linux.
// Wine sets %AppData% itself, whatever the environment says, so a Windows
// build keeps it in the Wine prefix's profile. `shown` is the path as the
// client prints it.
struct ConfigFile {
  std::string path, shown;
};
ConfigFile clientConfigFile(const std::string& cfgHome);

// For a Windows build: APPDATA where env points XDG_CONFIG_HOME (unless env
// names APPDATA itself). Other builds: env unchanged.
void mapConfigHome(std::map<std::string, std::string>& env);

// In a forked child, with the environment set: becomes path with args, run
// through the client's launcher when path is a Windows build. Ends the
// child with 127 when that fails.
[[noreturn]] void execProgram(const std::string& path, const std::vector<std::string>& args);

// In a forked child: sets env (for a Windows build, APPDATA where
// XDG_CONFIG_HOME points) and becomes the client with args, through its
// launcher. Ends the child with 127 when that fails.
[[noreturn]] void execClient(const std::vector<std::string>& args,
                             std::map<std::string, std::string> env);

}  // namespace qvtest
