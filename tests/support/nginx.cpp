/*
 * Builds an nginx configuration from the settings collected so far, runs nginx on it as a child
 * process and reads its logs back as structured requests. The setters and addSite only store
 * values, which start() turns into nginx.conf, so they have to come before it. start() then waits
 * for each site to listen, and requests() parses the access log, whose line layout is fixed by
 * kLogFormat. The configuration, logs and temp files share the folder given to the constructor.
 */
#include "support/nginx.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/run.h"

namespace qvtest {
namespace {

namespace fs = std::filesystem;

// A file that does not exist reads as "", so the logs can be asked for before nginx has written
// them.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Tab-separated; nginx writes "-" for an empty value and escapes tabs
// inside values, so a split on tabs is exact.
constexpr const char* kLogFormat =
    "$connection\\t$server_port\\t$host\\t$server_protocol\\t$request_method\\t$request_uri\\t"
    "$status\\t$http_accept_encoding\\t$http_range\\t$sent_http_content_encoding\\t"
    "$http_content_length\\t$http_transfer_encoding\\t$qv_authorization\\t$qv_passcode\\t"
    "$request_length";

// Keeps empty fields, so n tabs give n + 1 entries: "a\t-\tb" becomes "a", "", "b". requests()
// relies on this for its fixed positions.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    std::string v = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
    out.push_back(v == "-" ? "" : v);
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// Gives -1 for text that does not start with a number or is out of range, which keeps an absent
// value apart from a logged 0.
int64_t num(const std::string& s) {
  try {
    return std::stoll(s);
  } catch (...) {
    return -1;
  }
}

}  // namespace

Nginx::Nginx(fs::path dir) : dir_(std::move(dir)) {
  // nginx creates temp/body and its siblings itself, but not the parent folder they sit in.
  fs::create_directories(dir_ / "temp");
}

Nginx::~Nginx() {
  stop();
}

void Nginx::tlsFiles(std::string cert, std::string key) {
  cert_ = std::move(cert);
  key_ = std::move(key);
}

void Nginx::upstream(std::string hostPort) {
  upstream_ = std::move(hostPort);
}

void Nginx::httpExtra(std::string text) {
  // Calls add up; the text lands in the http block ahead of the upstream and server blocks.
  extra_ += text + "\n";
}

int Nginx::addSite(NginxSite s) {
  // The port is settled here rather than in start(), so the caller can build URLs from the
  // returned value before nginx runs.
  if (s.port == 0) s.port = freePort(s.host);
  sites_.push_back(std::move(s));
  return sites_.back().port;
}

qv::Status Nginx::start() {
  const std::string bin = findProgram("nginx");
  if (bin.empty())
    return qv::err("nginx is not installed: `bash scripts/setup.sh` installs it (nginx-light)");
  const std::string d = dir_.string();
  // Doubled braces come out as single ones in the configuration; {0} is the folder, {1} the log
  // format and {2} the text from httpExtra.
  std::string conf = fmt::format(
      "daemon off;\n"
      "master_process off;\n"
      "worker_processes 1;\n"
      "pid {0}/nginx.pid;\n"
      "error_log {0}/error.log info;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{\n"
      "  client_body_temp_path {0}/temp/body;\n"
      "  proxy_temp_path {0}/temp/proxy;\n"
      "  fastcgi_temp_path {0}/temp/fastcgi;\n"
      "  uwsgi_temp_path {0}/temp/uwsgi;\n"
      "  scgi_temp_path {0}/temp/scgi;\n"
      "  default_type application/octet-stream;\n"
      "  map $http_authorization $qv_authorization {{ \"\" 0; default 1; }}\n"
      "  map $http_x_quorvel_passcode $qv_passcode {{ \"\" 0; default 1; }}\n"
      "  log_format qv \"{1}\";\n"
      "  access_log {0}/access.log qv;\n"
      // A front end as it is usually set up for an upload service: bodies
      // of any size streamed through, JSON compressed on the way out.
      "  client_max_body_size 0;\n"
      "  client_body_buffer_size 16k;\n"
      "  proxy_request_buffering off;\n"
      "  proxy_http_version 1.1;\n"
      "  proxy_set_header Connection \"\";\n"
      "  proxy_set_header Host $http_host;\n"
      "  proxy_read_timeout 300s;\n"
      "  proxy_send_timeout 300s;\n"
      "  gzip on;\n"
      "  gzip_types application/json;\n"
      "  gzip_proxied any;\n"
      "  gzip_min_length 1;\n"
      "{2}",
      d, kLogFormat, extra_);
  if (!upstream_.empty())
    conf += fmt::format("  upstream bridge {{ server {}; keepalive 32; }}\n", upstream_);
  for (const NginxSite& s : sites_) {
    std::string listen = fmt::format("{}:{}", s.host, s.port);
    // http2 counts only together with tls; a plain site listens on the bare address and port.
    if (s.tls) listen += s.http2 ? " ssl http2" : " ssl";
    conf += fmt::format("  server {{\n    listen {};\n", listen);
    if (s.tls)
      conf += fmt::format("    ssl_certificate {};\n    ssl_certificate_key {};\n", cert_, key_);
    conf += s.body + "\n  }\n";
  }
  conf += "}\n";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before nginx reads it.
  std::ofstream(dir_ / "nginx.conf") << conf;

  // As root nginx would switch its worker to an unprivileged user; with a
  // single process in the foreground it stays who started it, in CI and on
  // a developer's machine alike.
  if (!proc_.start(bin, {"-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"},
                   d + "/nginx.out"))
    return qv::err("cannot start nginx");
  // One site that does not come up fails the whole start: the process is stopped, then its
  // captured output and error log go into the returned error.
  for (const NginxSite& s : sites_) {
    if (!waitListening(proc_, s.host, s.port)) {
      proc_.stop();
      return qv::errf("nginx did not start:\n{}\n{}", slurp(dir_ / "nginx.out"), errorLog());
    }
  }
  return {};
}

void Nginx::stop() {
  proc_.stop();
}

std::vector<NginxRequest> Nginx::requests() const {
  // A line is written just after its answer went out; let the lines of
  // answers the client has already seen arrive.
  std::string text = slurp(dir_ / "access.log");
  // Reads until two reads 50 ms apart agree, for at most 40 rounds or about two seconds of
  // waiting. Even a quiet log costs one such pause.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string again = slurp(dir_ / "access.log");
    if (again == text) break;
    text = std::move(again);
  }
  std::vector<NginxRequest> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) {
    auto f = splitTabs(line);
    // 15 is the number of fields in kLogFormat, and the indexes below follow its order, so the
    // three have to change together. A line with another count, such as one caught half written,
    // is skipped.
    if (f.size() != 15) continue;
    NginxRequest r;
    r.connection = num(f[0]);
    r.port = static_cast<int>(num(f[1]));
    r.host = f[2];
    r.protocol = f[3];
    r.method = f[4];
    r.uri = f[5];
    r.status = static_cast<int>(num(f[6]));
    r.acceptEncoding = f[7];
    r.range = f[8];
    r.contentEncoding = f[9];
    r.contentLength = f[10];
    r.transferEncoding = f[11];
    // The map blocks in the configuration log 1 for a non-empty header and 0 otherwise.
    r.authorization = f[12] == "1";
    r.passcode = f[13] == "1";
    r.requestLength = num(f[14]);
    out.push_back(std::move(r));
  }
  return out;
}

std::string Nginx::errorLog() const {
  return slurp(dir_ / "error.log");
}

std::string Nginx::version() {
  const std::string bin = findProgram("nginx");
  if (bin.empty()) return "";
  RunResult r = runProgram(bin, {"-v"});
  // nginx prints its version on standard error: "nginx version: nginx/1.22.1" is cut down to
  // "nginx/1.22.1". The result is "" when nginx is not installed.
  std::string v = r.err;
  if (auto p = v.find("nginx/"); p != std::string::npos) v = v.substr(p);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

// Returns copies in log order, so the result does not depend on the input list staying alive.
std::vector<NginxRequest> onPort(const std::vector<NginxRequest>& all, int port) {
  std::vector<NginxRequest> out;
  for (const auto& r : all)
    if (r.port == port) out.push_back(r);
  return out;
}

}  // namespace qvtest
