#pragma once
// nginx run for a test: a configuration written into the test's folder
// (logs, pid and temp files there too), one process in the foreground on
// 127.0.0.x and ports picked at start, stopped by its pid. The access log
// records per request what the transport tests assert on, and never the
// value of a token or passcode: only whether the header was there.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/child_process.h"

namespace qvtest {

// One server block.
struct NginxSite {
  std::string host = "127.0.0.1";
  int port = 0;     // 0: a free port is picked by addSite
  bool tls = true;  // with the certificate given to Nginx
  bool http2 = true;
  // The block's body: locations and directives. "proxy_pass http://bridge;"
  // reaches the upstream given to Nginx.
  std::string body;
};

// One line of the access log; "" for a header that was absent.
struct NginxRequest {
  int64_t connection = 0;  // nginx's serial number of the client connection
  int port = 0;            // the port of the site that served it
  std::string host;        // the request's host name
  std::string protocol;    // "HTTP/2.0", "HTTP/1.1"
  std::string method;
  std::string uri;  // with the query
  int status = 0;
  std::string acceptEncoding;    // request's Accept-Encoding
  std::string range;             // request's Range
  std::string contentEncoding;   // the answer's Content-Encoding
  std::string contentLength;     // request's Content-Length
  std::string transferEncoding;  // request's Transfer-Encoding
  bool authorization = false;    // an Authorization header was sent
  bool passcode = false;         // an X-Quorvel-Passcode header was sent
  int64_t requestLength = 0;     // request line, headers and body
};

class Nginx {
 public:
  // dir: the folder for the configuration, logs and temp files.
  explicit Nginx(std::filesystem::path dir);
  ~Nginx();  // stop()
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // The certificate and key of the TLS sites.
  void tlsFiles(std::string cert, std::string key);
  // "127.0.0.1:PORT" of the server behind "proxy_pass http://bridge;".
  void upstream(std::string hostPort);
  // Extra directives of the http block (e.g. "limit_rate 1m;").
  void httpExtra(std::string text);
  // Adds a server block; returns its port.
  int addSite(NginxSite s);

  // Writes the configuration, starts nginx and waits until every site
  // accepts connections. The error names what to install when nginx is
  // missing, and carries nginx's own output when it did not start.
  qv::Status start();
  void stop();

  // The access log so far. Waits a moment for lines of requests that are
  // answered but not yet logged (nginx writes a line after the answer).
  std::vector<NginxRequest> requests() const;
  std::string errorLog() const;
  // "nginx/1.22.1" as the installed nginx reports it.
  static std::string version();

 private:
  std::filesystem::path dir_;
  std::string cert_, key_, upstream_, extra_;
  std::vector<NginxSite> sites_;
  ChildProcess proc_;
};

// The access log lines of one site.
std::vector<NginxRequest> onPort(const std::vector<NginxRequest>& all, int port);

}  // namespace qvtest
