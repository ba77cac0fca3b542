/*
 * Runs a tinyproxy process and learns what it was asked to do by parsing its output. start()
 * writes the configuration, launches the program with its output going to tinyproxy.out, and
 * returns once the port accepts connections. tunnels() and requests() read that same file again
 * from the beginning on each call, so their results are cumulative: to see what one step caused,
 * note the size before it and drop that many entries.
 */
#include "support/tinyproxy.h"

#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "support/run.h"

namespace qvtest {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Tinyproxy::Tinyproxy(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
}

Tinyproxy::~Tinyproxy() {
  stop();
}

qv::Status Tinyproxy::start() {
  const std::string bin = findProgram("tinyproxy");
  if (bin.empty())
    return qv::err("tinyproxy is not installed: `bash scripts/setup.sh` installs it");
  port_ = freePort();
  // No ConnectPort line: tunnels to any port (the test's nginx is on an
  // ephemeral one). In the foreground it logs to its standard output.
  std::ofstream(dir_ / "tinyproxy.conf") << fmt::format(
      "Port {}\n"
      "Listen 127.0.0.1\n"
      "Timeout 120\n"
      "LogLevel Connect\n"
      "MaxClients 100\n"
      "Allow 127.0.0.1\n",
      port_);
  const std::string out = (dir_ / "tinyproxy.out").string();
  if (!proc_.start(bin, {"-d", "-c", (dir_ / "tinyproxy.conf").string()}, out))
    return qv::err("cannot start tinyproxy");
  // On failure the process is stopped first, then its output becomes the error text, which is
  // where tinyproxy explains itself.
  if (!waitListening(proc_, "127.0.0.1", port_)) {
    proc_.stop();
    return qv::errf("tinyproxy did not start:\n{}", slurp(out));
  }
  return {};
}

void Tinyproxy::stop() {
  proc_.stop();
}

std::string Tinyproxy::url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

std::vector<std::string> Tinyproxy::tunnels() const {
  static const std::regex line(R"(Request \(file descriptor \d+\): CONNECT (\S+) HTTP/)");
  std::vector<std::string> out;
  std::stringstream ss(slurp(dir_ / "tinyproxy.out"));
  std::smatch m;
  for (std::string l; std::getline(ss, l);)
    if (std::regex_search(l, m, line)) out.push_back(m[1]);
  return out;
}

std::vector<std::string> Tinyproxy::requests() const {
  static const std::regex line(R"(Request \(file descriptor \d+\): (\S+) (\S+) HTTP/)");
  std::vector<std::string> out;
  std::stringstream ss(slurp(dir_ / "tinyproxy.out"));
  std::smatch m;
  for (std::string l; std::getline(ss, l);)
    if (std::regex_search(l, m, line)) out.push_back(std::string(m[1]) + " " + std::string(m[2]));
  return out;
}

std::string Tinyproxy::version() {
  const std::string bin = findProgram("tinyproxy");
  if (bin.empty()) return "";
  RunResult r = runProgram(bin, {"-v"});
  // Both streams are joined, so it does not matter which one the program prints its version to.
  std::string v = r.out + r.err;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

}  // namespace qvtest
